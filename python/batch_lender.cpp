// The data callback's reused batch views (batch_lender.h).
#include "batch_lender.h"

#include "batch_view.h"
#include "binding.h"

namespace kelvana_python {

BatchViewLender::~BatchViewLender() {
    // Ended by the last copy of the kit's callback: with the GIL when Python still runs, else
    // the objects are left to the ending interpreter.
    const bool freed = with_python_unless_shutting_down([this] {
        _views.clear();
        _list = py::object();
    });
    if (freed) return;
    for (auto& v : _views) v.object.release();
    _list.release();
}

BatchViewLender::Lent BatchViewLender::fresh_view() {
    py::object object = py::cast(BatchView(nullptr));
    BatchView* view = &object.cast<BatchView&>();
    return {std::move(object), view};
}

py::handle BatchViewLender::lend(const std::vector<sensor::SignalBatchPtr>& batches) {
    const auto n = static_cast<py::ssize_t>(batches.size());
    if (!_list || Py_REFCNT(_list.ptr()) != 1 || PyList_GET_SIZE(_list.ptr()) != n) {
        PyObject* list = PyList_New(n);
        if (!list) throw py::error_already_set();
        for (py::ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(Py_None));
        _list = py::reinterpret_steal<py::object>(list);
    }
    _lent = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
        // A spare still referenced belongs to a call under way (one nested in a callback).
        if (i == _views.size()) _views.push_back(fresh_view());
        else if (Py_REFCNT(_views[i].object.ptr()) != 1) _views[i] = fresh_view();
        _views[i].view->hold(batches[i]);
        ++_lent;
        PyList_SetItem(_list.ptr(), static_cast<py::ssize_t>(i), Py_NewRef(_views[i].object.ptr()));
    }
    return _list;
}

void BatchViewLender::take_back() {
    if (_list && Py_REFCNT(_list.ptr()) != 1) _list = py::object();  // kept: the callable's own
    if (_list)
        for (py::ssize_t i = 0; i < PyList_GET_SIZE(_list.ptr()); ++i) PyList_SetItem(_list.ptr(), i, Py_NewRef(Py_None));
    size_t kept = 0;
    for (size_t i = 0; i < _lent; ++i) {
        if (Py_REFCNT(_views[i].object.ptr()) != 1) continue;
        _views[i].view->hold(nullptr);
        if (kept != i) _views[kept] = std::move(_views[i]);
        ++kept;
    }
    // Views kept by the callable are its own: the ones after the lent stay spares.
    _views.erase(_views.begin() + static_cast<std::ptrdiff_t>(kept), _views.begin() + static_cast<std::ptrdiff_t>(_lent));
    _lent = 0;
}

}  // namespace kelvana_python
