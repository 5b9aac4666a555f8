// A Salesforce query answer page, decoded into generic records and read as accounts and
// contacts, the way the account and contact reads do; also the answer of an upsert.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "larkspur/force.hpp"
#include "platform/json/json.hpp"
#include "salesforce/listAccounts.hpp"

// Decodes the same bytes twice, once from a plain string and once from a copy prepared for
// in-place reading, and requires the same verdict, record count and fields from both. Each decoded
// record is then read as an account and as a contact, whatever its type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::Text(data, size));
  auto page = larkspur::decodeQueryResult(body);

  std::string padded = body;
  platform::json::ReserveForDecode(padded);
  auto pageInPlace = larkspur::decodeQueryResult(padded);
  fuzz::Require(page.has_value() == pageInPlace.has_value(),
                "in-place decoding gives another verdict");

  if (page) {
    // The counts must agree before the loop, which indexes the in-place records up to the size of
    // the first page.
    fuzz::Require(page->Records.size() == pageInPlace->Records.size(),
                  "in-place decoding gives other records");
    for (std::size_t i = 0; i < page->Records.size(); ++i) {
      const larkspur::SObject& record = page->Records[i];
      fuzz::Require(record.fields() == pageInPlace->Records[i].fields(),
                    "in-place decoding gives other records");
      const salesforce::Account account = salesforce::accountOf(record);
      fuzz::Require(account.ID == record.ID(), "account Id differs from the record's");
      const salesforce::Contact contact = salesforce::contactOf(record, "001000000000001AAA");
      fuzz::Require(contact.OrgID == "001000000000001AAA", "contact lost its account Id");
      (void)record.Type();
      (void)record.ExternalID();
      (void)record.makeCopy();
    }
  }

  // Runs even when the page was refused, so bytes that are no query page still reach the upsert
  // reading.
  larkspur::SObject upserted;
  (void)upserted.setIDFromResponseData(body);
  return 0;
}
