// ports_printers.h: test failures show the words of the listing's codes, not their bytes.
#pragma once

#include <ostream>

#include "ports/ports.h"

namespace orvel::ports {

inline void PrintTo(Access a, std::ostream* os) {
    *os << AccessName(a);
}
inline void PrintTo(Transport t, std::ostream* os) {
    *os << TransportName(t);
}

}  // namespace orvel::ports
