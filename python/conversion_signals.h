#pragma once
// The signals that end a process on the spot (SIGTERM, SIGHUP, and SIGINT where the application
// gave it back its default action) would leave a conversion's staged files behind. While a
// conversion runs, each of them whose action is still the default only notes that it came: the
// conversion is cancelled, which removes what it staged, and the signal is then raised again
// with its default action, which ends the process as it would have. A signal the application
// handles (a Python handler, Python's own Ctrl-C) or ignores is left as it is, and so is what
// signal.getsignal() says.
namespace kelvana_python {

class DefaultSignalsHeld {
public:
    // The first of the conversions running takes the signals. GIL held.
    DefaultSignalsHeld();
    // As end(), when it was not called. GIL held.
    ~DefaultSignalsHeld();
    DefaultSignalsHeld(const DefaultSignalsHeld&) = delete;
    DefaultSignalsHeld& operator=(const DefaultSignalsHeld&) = delete;

    // The signal that came while the signals were held (for every conversion running), 0 for none.
    static int arrived();

    // The last of the conversions running gives the signals back and, when one came, raises it
    // again, which ends the process. Returns the signal that came (0 for none) when the process
    // goes on: other conversions still run (the last one raises it), or the application changed
    // the signal's action meanwhile. GIL held.
    int end();

private:
    bool _ended = false;
};

}  // namespace kelvana_python
