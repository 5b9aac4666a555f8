// The describe of an object (GET /services/data/v51.0/sobjects/NAME/describe): its fields as the
// integration user sees them, in Salesforce's shape. A field the user cannot read is absent, as
// Salesforce leaves it out; Account's BillingAddress, a compound field, is there when its parts
// that the job reads are.
#include <map>
#include <string>
#include <string_view>

#include "json_writer.hpp"
#include "routes.hpp"

namespace sandbox {
namespace {

constexpr const char* kJson = "application/json;charset=UTF-8";
constexpr std::string_view kSObjectsPrefix = "/services/data/v51.0/sobjects/";

// Salesforce's name for the type of a standard field the metadata does not describe.
std::string_view StandardType(std::string_view name) {
  if (name == "Id") return "id";
  if (name == "ParentId" || name == "AccountId") return "reference";
  if (name == "Email") return "email";
  if (name == "Phone" || name == "MobilePhone" || name == "Fax") return "phone";
  if (name == "Website") return "url";
  if (name == "Type") return "picklist";
  if (name == "BillingAddress") return "address";
  return "string";
}

std::string_view DescribeType(const FieldSpec& field) {
  using T = FieldSpec::Type;
  switch (field.type) {
    case T::kText:
      return field.name == "Id" ? "id" : "string";
    case T::kLongText:
      return "textarea";
    case T::kNumber:
      return "double";
    case T::kCheckbox:
      return "boolean";
    case T::kDateTime:
      return "datetime";
    case T::kDate:
      return "date";
    case T::kLookup:
      return "reference";
    case T::kPicklist:
      return "picklist";
    case T::kOther:
      break;
  }
  return StandardType(field.name);
}

void WriteField(JsonWriter& w, const FieldSpec& field) {
  // Id and the name field take no field-level security; the others as the permission sets say.
  const bool editable = field.editable && field.name != "Id";
  w.BeginObject();
  w.Key("name").String(field.name);
  w.Key("label").String(field.label.empty() ? field.name : field.label);
  w.Key("type").String(DescribeType(field));
  w.Key("length").Int(field.length);
  w.Key("precision").Int(field.precision);
  w.Key("scale").Int(field.scale);
  w.Key("custom").Bool(field.name.ends_with("__c"));
  w.Key("createable").Bool(editable);
  w.Key("updateable").Bool(editable);
  w.Key("externalId").Bool(field.external_id);
  w.Key("unique").Bool(field.unique);
  w.Key("idLookup").Bool(field.name == "Id" || field.external_id);
  w.Key("nillable")
      .Bool(!field.required && field.type != FieldSpec::Type::kCheckbox && field.name != "Id");
  w.Key("filterable").Bool(true);
  w.EndObject();
}

// BillingAddress: readable when its street, city and postal code are; never written directly.
void WriteBillingAddress(JsonWriter& w, const std::map<std::string, FieldSpec>& fields) {
  for (const char* part : {"BillingStreet", "BillingCity", "BillingPostalCode"}) {
    auto it = fields.find(part);
    if (it == fields.end() || !it->second.readable) return;
  }
  FieldSpec address;
  address.name = "BillingAddress";
  address.label = "Billing Address";
  address.readable = true;
  WriteField(w, address);
}

std::string Describe(std::string_view object, const std::map<std::string, FieldSpec>& fields) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(object);
  w.Key("custom").Bool(object.ends_with("__c"));
  w.Key("queryable").Bool(true);
  w.Key("createable").Bool(object.ends_with("__c"));
  w.Key("updateable").Bool(object.ends_with("__c"));
  w.Key("fields").BeginArray();
  for (const auto& [name, field] : fields) {
    if (field.readable) WriteField(w, field);
  }
  if (object == "Account") WriteBillingAddress(w, fields);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void DescribeRoute(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string object = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  if (BeginCall(ctx, req, res, "sf.describe", object)) return;
  if (!AdmitSalesforceCall(ctx, req, res)) return;
  auto found = ctx.schema.objects.find(object);
  // Salesforce knows its standard objects whatever the metadata holds; the sandbox only those
  // whose fields it plays.
  if (found == ctx.schema.objects.end()) {
    return AnswerSalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
  }
  res.set_content(Describe(object, found->second), kJson);
}

}  // namespace

void RegisterSalesforceDescribe(httplib::Server& server, Context& ctx) {
  server.Get(std::string(kSObjectsPrefix) + "([A-Za-z0-9_]+)/describe/?",
             [&ctx](const auto& req, auto& res) { DescribeRoute(ctx, req, res); });
}

}  // namespace sandbox
