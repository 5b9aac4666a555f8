// The Asset_RMM__c records as Salesforce reads them back: each stored field in the form a query
// answer gives it, by the field's type in the org's schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_writer.hpp"
#include "sf_schema.hpp"
#include "state.hpp"

namespace sandbox {

// The record as a query answer holds it, with its attributes and `fields` in that order: empty
// text and fields never written as null (a checkbox as false), numbers as the service prints
// doubles (8.0), dates as YYYY-MM-DD, date-times in UTC as YYYY-MM-DDThh:mm:ss.SSS+0000, lookups
// in their 18-character form.
std::string StoredAssetJson(const std::string& external_id, const StoredAsset& asset,
                            const std::vector<std::string>& fields, const Schema& schema);

// The "attributes" member of a record of the query answers: its type and its address.
void WriteAssetAttributes(JsonWriter& w, const std::string& id);

// The 18-character form of a 15-character Id (its case-checksum added); other texts as given.
std::string Id18(std::string_view id);

// A date-time written as RFC 3339 (any offset, any fraction) in the form the service reads it
// back: UTC, milliseconds, "+0000". Empty when the text is no such date-time.
std::string SalesforceDateTime(std::string_view rfc3339);

}  // namespace sandbox
