// Serials compared and decided on, as pure functions.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run/serialMatch.hpp"
#include "salesforce/serials.hpp"

namespace brindlesync {
namespace {

TEST(SerialTest, NormalisedAndReal) {
  struct Case {
    const char* serial;
    const char* normalised;
    bool real;
  };
  for (const Case& c : std::vector<Case>{{" czc-2171.979 ", "CZC2171979", true},
                                         {"To be filled by O.E.M.", "TOBEFILLEDBYOEM", false},
                                         {"Default string", "DEFAULTSTRING", false},
                                         {"System Serial Number", "SYSTEMSERIALNUMBER", false},
                                         {"Chassis Serial Number", "CHASSISSERIALNUMBER", false},
                                         {"Not Specified", "NOTSPECIFIED", false},
                                         {"Not Applicable", "NOTAPPLICABLE", false},
                                         {"0123456789", "0123456789", false},
                                         {"123456789", "123456789", false},
                                         {"FFFFFFFF", "FFFFFFFF", false},
                                         {"00000000", "00000000", false},
                                         {"ab-12", "AB12", false},
                                         {"unknown", "UNKNOWN", false},
                                         {"5CG1234XYZ", "5CG1234XYZ", true}}) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(salesforce::normalisedSerial(c.serial), c.normalised);
    EXPECT_EQ(salesforce::realSerial(salesforce::normalisedSerial(c.serial)), c.real);
  }
}

TEST(SerialTest, TheFormerIdsKeepTheNewestWithinTheField) {
  EXPECT_EQ(previousAgentIDs("b", ""), "b");
  EXPECT_EQ(previousAgentIDs("c", "b;a"), "c;b;a");
  const std::string old(130, 'o');
  const std::string older(130, 'p');
  EXPECT_EQ(previousAgentIDs("n", old + ";" + older), "n;" + old);
}

salesforce::HeldAsset Record(const std::string& id, const std::string& externalID,
                             const std::string& account, const std::string& serial) {
  salesforce::HeldAsset h;
  h.id = id;
  h.record.ExternalID = externalID;
  h.record.Account = account;
  h.record.Serial = serial;
  return h;
}

TEST(SerialTest, DecisionsOfOneAccount) {
  salesforce::HeldAssets held;
  held["gone-1"] = Record("a01", "gone-1", "001A", "SER-00001");
  held["gone-2"] = Record("a02", "gone-2", "001A", "SER00002");
  held["new-2"] = Record("a03", "new-2", "001A", "SER00002");
  held["gone-3a"] = Record("a04", "gone-3a", "001A", "SER00003");
  held["gone-3b"] = Record("a05", "gone-3b", "001A", "SER00003");
  held["other"] = Record("a06", "other", "001B", "SER00004");
  const std::map<std::string, std::string> listed = {
      {"new-1", "ser00001"}, {"new-2", "SER00002"},  {"new-3", "SER00003"},
      {"new-4", "SER00004"}, {"twin-a", "SER00005"}, {"twin-b", "SER00005"}};
  const SerialDecisions d = decideSerials("001A", listed, held);
  ASSERT_EQ(d.adoptions.size(), 1u);
  EXPECT_EQ(d.adoptions[0].recordID, "a01");
  EXPECT_EQ(d.adoptions[0].newAgent, "new-1");
  EXPECT_EQ(d.adoptions[0].previous, "gone-1");
  ASSERT_EQ(d.links.size(), 1u);
  EXPECT_EQ(d.links[0].formerAgent, "gone-2");
  EXPECT_EQ(d.links[0].successorRecord, "a03");
  ASSERT_EQ(d.duplicates.size(), 2u);  // two candidate records; two listed agents
  EXPECT_EQ(d.duplicates[0].ids, (std::vector<std::string>{"gone-3a", "gone-3b"}));
  EXPECT_EQ(d.duplicates[1].ids, (std::vector<std::string>{"twin-a", "twin-b"}));
  // A link already set is kept.
  held["gone-2"].record.ReplacedBy = "a99";
  EXPECT_TRUE(decideSerials("001A", listed, held).links.empty());
}

}  // namespace
}  // namespace brindlesync
