#include "monitors/printer_info.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(PrinterInfoTest, KeyUsesTheSerialOrElseTheAddress) {
  PrinterInfo bambu;
  bambu.Kind = "bambu";
  bambu.IP = "192.168.1.20";
  bambu.Serial = "01S00C123456789";
  EXPECT_EQ(bambu.Key(), "bambu:01S00C123456789");

  PrinterInfo creality;
  creality.Kind = "creality";
  creality.IP = "192.168.1.30";
  EXPECT_EQ(creality.Key(), "creality:192.168.1.30");
  creality.Serial = "F0123";
  EXPECT_EQ(creality.Key(), "creality:F0123");
}

}  // namespace
}  // namespace vigla
