/*
 * Checks both forms of the key, with a serial and without.
 */
#include "monitors/printer_info.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(PrinterInfoTest, KeyUsesTheSerialOrElseTheAddress) {
  PrinterInfo bambu;
  bambu.kind = "bambu";
  bambu.ip = "192.168.1.20";
  bambu.serial = "01S00C123456789";
  EXPECT_EQ(bambu.Key(), "bambu:01S00C123456789");

  PrinterInfo creality;
  creality.kind = "creality";
  creality.ip = "192.168.1.30";
  EXPECT_EQ(creality.Key(), "creality:192.168.1.30");
  // The key is computed at each call, so a serial set later replaces the address.
  creality.serial = "F0123";
  EXPECT_EQ(creality.Key(), "creality:F0123");
}

}  // namespace
}  // namespace vigla
