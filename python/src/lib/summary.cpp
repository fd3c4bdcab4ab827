// The write summary as a Python dict.
#include "lib/summary.hpp"

namespace brevla::py {

PyObject* summary_dict(const WriteSummary& summary) {
    return Py_BuildValue("{sKsKsK}", "events", static_cast<unsigned long long>(summary.events),
                         "records", static_cast<unsigned long long>(summary.records), "bytes",
                         static_cast<unsigned long long>(summary.bytes));
}

}  // namespace brevla::py
