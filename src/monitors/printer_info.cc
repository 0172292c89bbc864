/*
 * Builds the key from the untrimmed serial, or the address.
 */
#include "monitors/printer_info.h"

namespace vigla {

std::string PrinterInfo::Key() const { return kind + ":" + (serial.empty() ? ip : serial); }

}  // namespace vigla
