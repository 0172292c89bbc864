#include "monitors/printer_info.h"

namespace vigla {

std::string PrinterInfo::Key() const { return Kind + ":" + (Serial.empty() ? IP : Serial); }

}  // namespace vigla
