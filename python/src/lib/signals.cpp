// Signals met during long native work: the interpreter lock taken back for a moment, so that the
// signal's Python handler runs where it would have run between two bytecodes.
#include "lib/ref.hpp"

namespace brevla::py {

bool signal_raised() {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

}  // namespace brevla::py
