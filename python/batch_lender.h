#pragma once
// The data callback's list of batch views, made once per registration and lent to every call:
// making a list and a pybind11 instance per batch cost more than the rest of a Python callback.
// A call's callable may keep the list or any view; what it kept is its own and the next call
// gets new ones. Used by the session's data thread alone, with the GIL held.
#include <pybind11/pybind11.h>

#include <vector>

#include "kelvana/signal_batch.h"

namespace kelvana_python {

namespace py = pybind11;
class BatchView;

class BatchViewLender {
public:
    BatchViewLender() = default;
    BatchViewLender(const BatchViewLender&) = delete;
    BatchViewLender& operator=(const BatchViewLender&) = delete;
    ~BatchViewLender();

    // The list of views of `batches` for one call.
    py::handle lend(const std::vector<sensor::SignalBatchPtr>& batches);
    // After the call: the views nobody kept let go of their batches (so the kit can reuse them).
    void take_back();

private:
    struct Lent {
        py::object object;
        BatchView* view;
    };
    static Lent fresh_view();
    py::object _list;
    std::vector<Lent> _views;  // the first _lent ones are in _list
    size_t _lent = 0;
};

}  // namespace kelvana_python
