/*
 * Runs small JSON documents through BuildPrinterList and Identity and compares the results with
 * literal expectations. Most tests are tables: a row changes one complete, watchable Bambu
 * document, and the helpers build the list and flatten each record into a line of text. The rows
 * follow a document's way through the code: selection, choice among duplicates, required fields,
 * filament lookup, name and order. Each test builds its own documents, so the order of the tests
 * does not matter.
 */
#include "monitors/printer_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>

namespace vigla {
namespace {

// Text that is no object fails the test but still yields an empty object, so the remaining rows
// run.
JsonObject Object(std::string_view json) {
  Result<JsonValue> v = ParseJson(json);
  EXPECT_TRUE(v.has_value() && v->IsObject()) << json;
  return v.has_value() && v->IsObject() ? v->AsObject() : JsonObject();
}

// A printer document that is watched as it is; `changes` replaces members,
// and a null removes one.
JsonObject Printer(std::string_view changes = "{}") {
  // With no changes this document passes every filter and has the top rank of 7: monitored 4,
  // address 2, access code 1. Two unchanged copies share the serial number and so count as one
  // printer.
  JsonObject doc = Object(R"js({"isInFarm":true,"isMonitored":true,"networkType":"Bambu Lab (MQTT)",
      "ipAddress":"10.0.0.5","accessCode":"12345678","serialNumber":"01S00A","id":"p1",
      "customName":"X1C"})js");
  for (auto& [name, value] : Object(changes)) {
    // Erasing gives a truly absent member, which a row can set against one that is present but
    // blank or of the wrong type.
    if (value.IsNull()) {
      doc.erase(name);
    } else {
      doc.insert_or_assign(name, value);
    }
  }
  return doc;
}

// An item that is not an object becomes an empty document instead of being dropped, so
// [[],{"id":"s1"}] gives two documents, the first without an id.
std::vector<JsonObject> List(std::string_view json_array) {
  std::vector<JsonObject> docs;
  Result<JsonValue> v = ParseJson(json_array);
  EXPECT_TRUE(v.has_value() && v->IsArray()) << json_array;
  // EXPECT_TRUE does not end the function, so this guard keeps AsArray from being called on a
  // failed parse.
  if (!v.has_value() || !v->IsArray()) return docs;
  for (const JsonValue& item : v->AsArray()) docs.push_back(item.IsObject() ? item.AsObject() : JsonObject());
  return docs;
}

std::string Describe(const PrinterInfo& p) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", p.id, p.name, p.kind, p.ip, p.access_code, p.serial, p.density,
                     p.diameter);
}

// Keeps the order BuildPrinterList returns, so an expectation with several lines checks the
// sorting too.
std::vector<std::string> Built(const std::vector<JsonObject>& printers, std::string_view filament_types = "[]",
                               std::string_view spools = "[]") {
  std::vector<std::string> out;
  for (const PrinterInfo& p : BuildPrinterList(printers, List(filament_types), List(spools))) {
    out.push_back(Describe(p));
  }
  return out;
}

using Want = std::vector<std::string>;
// A bare member without braces, so that a row can join it with further members inside one object.
const std::string kCreality = R"js("networkType":"Creality (K1, K1 Max, Ender-3 V3)")js";

TEST(BuildPrinterListTest, WatchesOnlyMonitoredFarmPrintersOfSupportedFamilies) {
  struct Case {
    std::string changes;
    Want want;
  };
  // An empty want means the document is left out. The flags must be JSON booleans, as "true" and 1
  // do not count, and the network type must match to the letter: another case or one trailing
  // space is enough to lose the printer.
  const Case cases[] = {
      {"{}", {"p1|X1C|bambu|10.0.0.5|12345678|01S00A|1.24|1.75"}},
      {"{" + kCreality + "}", {"p1|X1C|creality|10.0.0.5|12345678|01S00A|1.24|1.75"}},
      {R"js({"isMonitored":null})js", {}},
      {R"js({"isMonitored":false})js", {}},
      {R"js({"isInFarm":null})js", {}},
      {R"js({"isInFarm":"true"})js", {}},
      {R"js({"isInFarm":1})js", {}},
      {R"js({"networkType":"bambu lab (mqtt)"})js", {}},
      {R"js({"networkType":"Bambu Lab (MQTT) "})js", {}},
      {R"js({"networkType":"Creality K1"})js", {}},
      {R"js({"networkType":"Prusa Connect"})js", {}},
      {R"js({"networkType":null})js", {}},
      {R"js({"networkType":7})js", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Built({Printer(c.changes)}), c.want) << c.changes;
}

// A Bambu printer needs address, access code and serial number after trimming; a Creality printer
// needs the address alone.
TEST(BuildPrinterListTest, KeepsWhatAConnectionNeeds) {
  struct Case {
    std::string changes;
    Want want;
  };
  const Case cases[] = {
      // Address, access code and serial number are trimmed.
      {R"js({"ipAddress":" 10.0.0.9\t","accessCode":" 1234 ","serialNumber":"\n01S00B "})js",
       {"p1|X1C|bambu|10.0.0.9|1234|01S00B|1.24|1.75"}},
      // ... of Unicode white space too: a pasted no-break space is no part of a code.
      {"{\"ipAddress\":\"\u3000"
       "10.0.0.9\",\"accessCode\":\"1234\u00a0\",\"serialNumber\":\"\u200301S00B\u2028\"}",
       {"p1|X1C|bambu|10.0.0.9|1234|01S00B|1.24|1.75"}},
      {R"js({"ipAddress":null})js", {}},
      {R"js({"ipAddress":"   "})js", {}},
      {R"js({"ipAddress":167772165})js", {}},
      {R"js({"accessCode":null})js", {}},
      {R"js({"accessCode":"  "})js", {}},
      {R"js({"serialNumber":null})js", {}},
      {R"js({"serialNumber":" "})js", {}},
      {"{" + kCreality + R"js(,"accessCode":null,"serialNumber":null})js", {"p1|X1C|creality|10.0.0.5|||1.24|1.75"}},
      {"{" + kCreality + R"js(,"ipAddress":" "})js", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Built({Printer(c.changes)}), c.want) << c.changes;
}

TEST(BuildPrinterListTest, NamesAndIdentifiers) {
  struct Case {
    std::string changes;
    std::string id;
    std::string name;
  };
  // Brand and model are joined by a space and then trimmed together, so a missing half leaves no
  // stray space: "" + " " + " P1S " becomes "P1S". A numeric name or id reads as empty and lets
  // the next choice in. A printer with neither identifier is still listed, with an empty id.
  const Case cases[] = {
      {R"js({"customName":"  Atölye 1 "})js", "p1", "Atölye 1"},
      {R"js({"customName":null,"brand":"Bambu Lab","model":"X1C"})js", "p1", "Bambu Lab X1C"},
      {R"js({"customName":null,"brand":"Bambu Lab"})js", "p1", "Bambu Lab"},
      {R"js({"customName":null,"model":" P1S "})js", "p1", "P1S"},
      {R"js({"customName":"   ","brand":"Creality","model":"K1"})js", "p1", "Creality K1"},
      {R"js({"customName":42,"brand":"Bambu Lab","model":7})js", "p1", "Bambu Lab"},
      {R"js({"customName":null})js", "p1", ""},
      {R"js({"id":"","_id":"doc9"})js", "doc9", "X1C"},
      {R"js({"id":null,"_id":"doc9"})js", "doc9", "X1C"},
      {R"js({"id":5,"_id":"doc9"})js", "doc9", "X1C"},
      {R"js({"id":"p7","_id":"doc9"})js", "p7", "X1C"},
      {R"js({"id":null})js", "", "X1C"},
  };
  for (const Case& c : cases) {
    std::vector<PrinterInfo> list = BuildPrinterList({Printer(c.changes)}, {}, {});
    // Must stop the test here, since list[0] of an empty list is undefined.
    ASSERT_EQ(list.size(), 1u) << c.changes;
    EXPECT_EQ(list[0].id, c.id) << c.changes;
    EXPECT_EQ(list[0].name, c.name) << c.changes;
  }
}

// Documents with the same Identity compete by rank, then by the smaller id, so their order in the
// input must not change the winner.
TEST(BuildPrinterListTest, OneRecordPerPhysicalPrinter) {
  struct Case {
    const char* name;
    std::vector<JsonObject> printers;
    Want want;
  };
  // In the first row the serials " 01s00a " and "01S00A" both give "sn:01s00a"; a lacks a code and
  // ranks 6, b ranks 7 and wins. A blank code still adds its 1 to the rank, although the record
  // then shows it trimmed to nothing. In the device id row c (7) displaces b (6), and a (6) cannot
  // displace c despite its smaller id. In the last row only c gets as far as the choice, and is
  // then dropped for want of a code.
  const Case cases[] = {
      {"same serial in other case and spaces; address and code win over address only",
       {Printer(R"js({"id":"a","serialNumber":" 01s00a ","accessCode":null})js"), Printer(R"js({"id":"b"})js")},
       {"b|X1C|bambu|10.0.0.5|12345678|01S00A|1.24|1.75"}},
      {"the same in the other order",
       {Printer(R"js({"id":"b"})js"), Printer(R"js({"id":"a","serialNumber":" 01s00a ","accessCode":null})js")},
       {"b|X1C|bambu|10.0.0.5|12345678|01S00A|1.24|1.75"}},
      {"equal ranks: the smaller id wins",
       {Printer(R"js({"id":"b","customName":"B"})js"), Printer(R"js({"id":"a","customName":"A"})js")},
       {"a|A|bambu|10.0.0.5|12345678|01S00A|1.24|1.75"}},
      {"equal ranks in the other order",
       {Printer(R"js({"id":"a","customName":"A"})js"), Printer(R"js({"id":"b","customName":"B"})js")},
       {"a|A|bambu|10.0.0.5|12345678|01S00A|1.24|1.75"}},
      {"rank counts untrimmed texts",
       {Printer("{" + kCreality + R"js(,"id":"a","accessCode":null})js"),
        Printer("{" + kCreality + R"js(,"id":"b","accessCode":"  "})js")},
       {"b|X1C|creality|10.0.0.5||01S00A|1.24|1.75"}},
      {"device id in other case; later documents only replace with a higher rank",
       {Printer("{" + kCreality + R"js(,"id":"b","serialNumber":null,"deviceId":"DEV1","accessCode":null})js"),
        Printer("{" + kCreality + R"js(,"id":"c","serialNumber":null,"deviceId":" dev1","ipAddress":"10.0.0.6"})js"),
        Printer("{" + kCreality + R"js(,"id":"a","serialNumber":null,"deviceId":"Dev1","accessCode":null})js")},
       {"c|X1C|creality|10.0.0.6|12345678||1.24|1.75"}},
      {"same address and network type",
       {Printer("{" + kCreality + R"js(,"id":"b","serialNumber":null,"customName":"K1 b"})js"),
        Printer("{" + kCreality +
                R"js(,"id":"a","serialNumber":null,"ipAddress":" 10.0.0.5 ","customName":"K1 a"})js")},
       {"a|K1 a|creality|10.0.0.5|12345678||1.24|1.75"}},
      {"different serials are different printers",
       {Printer(R"js({"id":"a","customName":"A"})js"),
        Printer(R"js({"id":"b","customName":"B","serialNumber":"01S00B"})js")},
       {"a|A|bambu|10.0.0.5|12345678|01S00A|1.24|1.75", "b|B|bambu|10.0.0.5|12345678|01S00B|1.24|1.75"}},
      {"documents that are not watched do not compete",
       {Printer(R"js({"id":"a","isMonitored":false})js"), Printer(R"js({"id":"b","networkType":"x"})js"),
        Printer(R"js({"id":"c","accessCode":null})js")},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Built(c.printers), c.want) << c.name;
}

// The properties are found in two steps, from the printer's loadedSpoolId to a spool and from its
// filamentTypeId to a type. A broken step gives both defaults, 1.24 and 1.75.
TEST(BuildPrinterListTest, FilamentPropertiesOfTheLoadedSpool) {
  struct Case {
    const char* name;
    std::string changes;
    const char* filament_types;
    const char* spools;
    double density;
    double diameter;
  };
  const char* spool = R"js([{"id":"s1","filamentTypeId":"t1"}])js";
  // Once the type is found, each property falls back by itself: a density of 1.04 without a
  // diameter gives 1.04 and 1.75. With duplicate ids the last document counts in both lists, so s1
  // leads to t1 and t1 to 1.3. The number 1 as an id reads as empty text and so matches no spool,
  // even one whose id is also 1.
  const Case cases[] = {
      {"numbers", R"js({"loadedSpoolId":"s1"})js", R"js([{"id":"t1","density":1.27,"diameter":2.85}])js", spool, 1.27,
       2.85},
      {"numeric texts with spaces", R"js({"loadedSpoolId":"s1"})js",
       R"js([{"id":"t1","density":" 1.27 ","diameter":"2.85\n"}])js", spool, 1.27, 2.85},
      {"zero", R"js({"loadedSpoolId":"s1"})js", R"js([{"id":"t1","density":0,"diameter":"0"}])js", spool, 1.24, 1.75},
      {"negative", R"js({"loadedSpoolId":"s1"})js", R"js([{"id":"t1","density":-1.2,"diameter":-3}])js", spool, 1.24,
       1.75},
      {"not numbers", R"js({"loadedSpoolId":"s1"})js", R"js([{"id":"t1","density":"dense","diameter":true}])js", spool,
       1.24, 1.75},
      {"texts beyond a double", R"js({"loadedSpoolId":"s1"})js",
       R"js([{"id":"t1","density":"1e999","diameter":"inf"}])js", spool, 1.24, 1.75},
      {"density only", R"js({"loadedSpoolId":"s1"})js", R"js([{"id":"t1","density":1.04}])js", spool, 1.04, 1.75},
      {"later document with the same id wins", R"js({"loadedSpoolId":"s1"})js",
       R"js([{"id":"t1","density":1.1},{"id":"t1","density":1.3}])js",
       R"js([{"id":"s1","filamentTypeId":"t0"},{"id":"s1","filamentTypeId":"t1"}])js", 1.3, 1.75},
      {"unknown spool", R"js({"loadedSpoolId":"s2"})js", R"js([{"id":"t1","density":1.27}])js", spool, 1.24, 1.75},
      {"unknown filament type", R"js({"loadedSpoolId":"s1"})js", R"js([{"id":"t2","density":1.27}])js", spool, 1.24,
       1.75},
      {"spool id of another type", R"js({"loadedSpoolId":1})js", R"js([{"id":"t1","density":1.27}])js",
       R"js([{"id":1,"filamentTypeId":"t1"}])js", 1.24, 1.75},
      // No spool loaded: documents without an id are nobody's spool.
      {"no loaded spool", "{}", R"js([{"id":"t1","density":1.27}])js", R"js([{"filamentTypeId":"t1"}])js", 1.24, 1.75},
      {"spool without filament type", R"js({"loadedSpoolId":"s1"})js", R"js([{"density":1.27}])js",
       R"js([{"id":"s1"}])js", 1.24, 1.75},
  };
  for (const Case& c : cases) {
    std::vector<PrinterInfo> list = BuildPrinterList({Printer(c.changes)}, List(c.filament_types), List(c.spools));
    // Also shows that bad filament data never costs the printer its place in the list.
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(list[0].density, c.density) << c.name;
    EXPECT_DOUBLE_EQ(list[0].diameter, c.diameter) << c.name;
  }
}

TEST(BuildPrinterListTest, InfiniteFilamentPropertiesFallBack) {
  // JSON text has no way to write infinity or NaN, so the document is built directly. Infinity
  // passes the test for a value above zero and is caught only by the finiteness test; NaN already
  // fails the first.
  JsonObject type{{"id", "t1"},
                  {"density", std::numeric_limits<double>::infinity()},
                  {"diameter", std::numeric_limits<double>::quiet_NaN()}};
  std::vector<PrinterInfo> list = BuildPrinterList({Printer(R"js({"loadedSpoolId":"s1"})js")}, {type},
                                                   List(R"js([{"id":"s1","filamentTypeId":"t1"}])js"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].density, 1.24);
  EXPECT_EQ(list[0].diameter, 1.75);
}

// Names are compared by the bytes of their lower-cased UTF-8 form, not by a Turkish collation,
// which is why ö and ş come after z.
TEST(BuildPrinterListTest, SortedByUnicodeLowerCasedName) {
  std::vector<JsonObject> printers;
  int n = 0;
  for (const char* name : {"Zeta", "şahin", "Öz", "alpha", "Şube", "İzmir", "ölçer", "Beta"}) {
    // The counter gives each printer its own serial number; with the default one all eight would
    // merge into a single record. Doubled braces are fmt's way to write a literal brace.
    printers.push_back(Printer(fmt::format(R"js({{"customName":"{}","serialNumber":"S{}"}})js", name, n++)));
  }
  std::vector<std::string> names;
  for (const PrinterInfo& p : BuildPrinterList(printers, {}, {})) names.push_back(p.name);
  // A small a before a capital B; İzmir among the i's; ölçer before Öz.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "İzmir", "Zeta", "ölçer", "Öz", "şahin", "Şube"}));
}

TEST(BuildPrinterListTest, DocumentsOfTheWrongShapeAreLeftOut) {
  // The first two documents fail at the flags. The third passes flags and network type but is
  // dropped later, because an address inside a list reads as empty.
  std::vector<JsonObject> printers = {
      JsonObject{},
      Object(R"js({"isInFarm":[true],"isMonitored":{"v":true},"networkType":["Bambu Lab (MQTT)"]})js"),
      Object(R"js({"isInFarm":true,"isMonitored":true,"networkType":"Bambu Lab (MQTT)","ipAddress":["10.0.0.5"],
          "accessCode":{"code":"1"},"serialNumber":12,"deviceId":false,"id":null,"_id":3})js"),
  };
  // The filament type and spool documents are indexed even when no printer survives, so ids of the
  // wrong shape must be harmless there as well.
  EXPECT_EQ(Built(printers, R"js([{"id":{"x":1}},{}])js", R"js([[],{"id":"s1","filamentTypeId":5}])js"), Want{});
  EXPECT_EQ(Built({}), Want{});
}

// Merging and sorting at a larger size: 4000 documents make 2000 printers.
TEST(BuildPrinterListTest, ThousandsOfDocuments) {
  std::vector<JsonObject> printers;
  for (int i = 0; i < 4000; ++i) {
    // Every serial twice, once in upper and once in lower case.
    std::string serial = fmt::format("{}{:05}", i % 2 ? "sn" : "SN", i / 2);
    // Documents 0 and 1 carry SN00000 and sn00000, which are one identity. The remainder makes
    // names repeat across printers: serials 0, 997 and 1994 are all "Printer 0", so the sort also
    // meets equal names.
    printers.push_back(Printer(
        fmt::format(R"js({{"id":"d{}","serialNumber":"{}","customName":"Printer {}"}})js", i, serial, (i / 2) % 997)));
  }
  std::vector<PrinterInfo> list = BuildPrinterList(printers, {}, {});
  ASSERT_EQ(list.size(), 2000u);
  // Equal neighbours are allowed because names repeat. Comparing the names as they are is enough
  // here, since they differ only in their digits and not in case.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].name, list[i].name);
}

// The order is serial number, device id, address, identifiers; a blank or non-text value passes
// the turn to the next.
TEST(IdentityTest, FirstRuleThatApplies) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Serial number and device id are trimmed and lower-cased. The address is only trimmed, and the
  // network type is taken as it stands, so " other " keeps its spaces. The last rule joins both
  // identifiers without a separator, p1 and doc1 giving "id:p1doc1"; with neither, "id:" alone
  // remains, the same for every such document.
  const Case cases[] = {
      {R"js({"serialNumber":" 01S00A ","deviceId":"D","ipAddress":"10.0.0.5","id":"p"})js", "sn:01s00a"},
      {R"js({"serialNumber":"İŞ01"})js", "sn:iş01"},
      {R"js({"serialNumber":"  ","deviceId":" DEV-1 ","ipAddress":"10.0.0.5"})js", "did:dev-1"},
      {R"js({"deviceId":"","ipAddress":" 10.0.0.5 ","networkType":"Bambu Lab (MQTT)"})js",
       "ip:10.0.0.5:Bambu Lab (MQTT)"},
      {R"js({"ipAddress":"10.0.0.5","networkType":" other "})js", "ip:10.0.0.5: other "},
      {R"js({"ipAddress":"10.0.0.5"})js", "ip:10.0.0.5:"},
      {R"js({"ipAddress":" ","id":"p1","_id":"doc1"})js", "id:p1doc1"},
      {R"js({"_id":"doc1"})js", "id:doc1"},
      {R"js({"serialNumber":5,"deviceId":true,"ipAddress":[],"id":1})js", "id:"},
  };
  for (const Case& c : cases) EXPECT_EQ(Identity(Object(c.doc)), c.want) << c.doc;
}

}  // namespace
}  // namespace vigla
