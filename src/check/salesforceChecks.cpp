#include "check/salesforceChecks.hpp"

#include <fmt/format.h>

#include "salesforce/assetRecord.hpp"

namespace brindlesync::check {

namespace {

constexpr std::string_view kPermissionSet = "the permission set Brindlesync_Integration";

// " (needed by MATCH_BY_SERIAL=on)" for a field a setting brings in.
std::string neededBy(const salesforce::FieldInUse& field) {
  return field.setting.empty() ? "" : fmt::format(" (needed by {})", field.setting);
}

std::string accessText(const salesforce::FieldInUse& field) {
  return field.written ? "readable, createable and updateable" : "readable";
}

CheckLine fieldLine(const salesforce::FieldInUse& field, const salesforce::ObjectDescribe& object) {
  const std::string name = field.object + "." + field.name;
  const salesforce::DescribedField* described = object.Field(field.name);
  if (described == nullptr) {
    return Fail(fmt::format("salesforce: {} is missing or not readable by the integration user{}",
                            name, neededBy(field)),
                fmt::format("deploy salesforce/ and grant Read on it in {} ({})", kPermissionSet,
                            kPreparingTheOrg));
  }
  if (field.written && !(described->createable && described->updateable)) {
    return Fail(fmt::format("salesforce: {} is not createable and updateable by the integration "
                            "user{}",
                            name, neededBy(field)),
                fmt::format("grant Edit on it in {} ({})", kPermissionSet, kPreparingTheOrg));
  }
  return Ok(fmt::format("salesforce: {} {}", name, accessText(field)));
}

// The key every upsert goes by: an external Id, unique, or the upserts fail or match twice.
CheckLine externalIdLine(const salesforce::ObjectDescribe& object) {
  const std::string name =
      fmt::format("{}.{}", salesforce::AssetObject, salesforce::AssetExternalIDField);
  const salesforce::DescribedField* key = object.Field(salesforce::AssetExternalIDField);
  if (key != nullptr && key->externalId && key->unique) {
    return Ok(fmt::format("salesforce: {} is an external Id and unique", name));
  }
  return Fail(fmt::format("salesforce: {} is not an external Id and unique", name),
              fmt::format("mark it External ID and Unique in Setup ({})", kPreparingTheOrg));
}

}  // namespace

std::vector<CheckLine> FieldChecks(const std::vector<salesforce::FieldInUse>& fields,
                                   const Describes& describes) {
  std::vector<CheckLine> lines;
  for (const auto& [object, described] : describes) {
    if (described) continue;
    lines.push_back(
        Fail(fmt::format("salesforce: the describe of {} failed ({}); its fields "
                         "are not checked",
                         object, described.error().Text()),
             fmt::format("deploy salesforce/ and assign {} to the integration user ({})",
                         kPermissionSet, kPreparingTheOrg)));
  }
  for (const salesforce::FieldInUse& field : fields) {
    auto object = describes.find(field.object);
    if (object == describes.end() || !object->second) continue;
    lines.push_back(fieldLine(field, *object->second));
    const bool key =
        field.object == salesforce::AssetObject && field.name == salesforce::AssetExternalIDField;
    if (key && object->second->Field(field.name) != nullptr) {
      lines.push_back(externalIdLine(*object->second));
    }
  }
  return lines;
}

std::int64_t RequestsPerRun(const RunShape& shape) {
  // What a page of a query holds at most, and what a collection request takes.
  constexpr std::int64_t kPage = 2000;
  auto pages = [](std::int64_t records, std::int64_t per) {
    return std::max<std::int64_t>(1, (records + per - 1) / per);
  };
  if (shape.fleet) {
    // The login, the accounts, all contacts, and the assets in collections of the batch size.
    std::int64_t requests = 3 + (shape.computers + shape.batchSize - 1) / shape.batchSize;
    // One paged query of every record serves the reads back and the retirements.
    if (shape.readsHeldAssets || shape.retires) requests += pages(shape.computers, kPage);
    return requests;
  }
  // The login, the accounts, then per account its contacts, and one upsert per computer.
  std::int64_t requests = 2 + shape.accounts + shape.computers;
  // Per account a read of its records; with it the retirements send no query of their own.
  if (shape.readsHeldAssets || shape.retires) requests += shape.accounts;
  return requests;
}

CheckLine AllowanceCheck(const std::optional<larkspur::ApiUsage>& usage, std::int64_t reserve,
                         const RunShape& shape) {
  const std::int64_t cost = RequestsPerRun(shape);
  const std::string mode = shape.fleet ? "fleet mode" : "one account at a time";
  constexpr std::string_view kSection = "README, \"The org's API allowance\"";
  if (!usage) {
    return Fail("salesforce: the API allowance is unknown: no answer told it (Sforce-Limit-Info)",
                fmt::format("run the check again once the org answers ({})", kSection));
  }
  const std::int64_t left = usage->limit - usage->used;
  const std::string subject = fmt::format(
      "salesforce: API allowance: {} of {} requests left, SALESFORCE_API_RESERVE {}, a run costs "
      "about {} ({}, {} accounts, {} computers)",
      left, usage->limit, reserve, cost, mode, shape.accounts, shape.computers);
  if (left - reserve >= cost) return Ok(subject);
  const std::string advice = shape.fleet
                                 ? "run less often or lower SALESFORCE_API_RESERVE"
                                 : "use fleet mode (SYNC_CONCURRENCY=16, SALESFORCE_BATCH_SIZE=200)"
                                   ", run less often or lower SALESFORCE_API_RESERVE";
  return Fail(subject + ": not enough", fmt::format("{} ({})", advice, kSection));
}

}  // namespace brindlesync::check
