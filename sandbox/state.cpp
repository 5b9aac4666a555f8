/*
 * Holds in memory what a sandbox server was sent and what it handed out, and answers lookups from
 * it. Request threads share one State, so its methods hold mutex_ while they touch the data, and
 * no call sees another half done. That mutex is not recursive: RandomText and UpsertAssetLocked
 * take no lock themselves and rely on their caller for it. Writes land in maps keyed by Id, while
 * tokens, sessions and cursor names come from the random generators. ToJson puts the counts and
 * records out as one document, which SummariseState in summary.cpp reads back by key.
 */
#include "state.hpp"

#include "sf_records.hpp"

#include <algorithm>

#include <simdjson.h>

#include "json_writer.hpp"

namespace sandbox {
namespace {

void WriteCounts(JsonWriter& w, const std::map<std::string, std::int64_t>& counts) {
  w.BeginObject();
  for (const auto& [name, count] : counts) w.Key(name).Int(count);
  w.EndObject();
}

// The body goes out as a JSON string, escaped, while the record is already JSON and goes in raw.
// Whatever is stored in WrittenRecord::json must therefore be one valid JSON value, or the whole
// document breaks.
void WriteWritten(JsonWriter& w, const std::map<std::string, WrittenRecord>& records) {
  w.BeginObject();
  for (const auto& [id, r] : records) {
    w.Key(id).BeginObject();
    w.Key("org_id").String(r.org_id);
    w.Key("writes").Int(r.writes);
    w.Key("body").String(r.body);
    w.Key("record").Raw(r.json);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

State::State(const Data& data, std::optional<size_t> received_limit,
             std::optional<std::uint64_t> seed)
    : received_limit_(received_limit), faults_(data.faults) {
  std::random_device chance;
  for (std::uint64_t i = 0; i < kStreams; ++i) {
    // With a seed, the stream's index is the second word, so seed 7 gives {7, 0}, {7, 1} and {7,
    // 2}: three unrelated sequences, where issuing more tokens does not shift the cursor names.
    // Without a seed both words come from the random device.
    std::seed_seq sequence{seed.value_or(chance()), seed ? i : std::uint64_t{chance()}};
    random_[i].seed(sequence);
  }
  for (const auto& [org, content] : data.organisations) data_users_[org] = content.users;
  // Records the org held before the run, as if an earlier run had written them.
  for (const auto& seeded : data.assets) {
    // No lock is needed here, as no other thread can have the object during construction. Seeded
    // assets take the first record Ids, in the order of the data.
    UpsertAssetLocked(seeded.external_id, "", seeded.fields);
    // The upsert has just counted itself as a write. Back at 0, the count shows only what was
    // written during the run.
    assets_[seeded.external_id].writes = 0;
  }
}

// The caller must hold mutex_, because each character advances the stream's generator.
std::string State::RandomText(size_t length, Stream stream) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out(length, '0');
  // The alphabet has 62 characters, so a draw of 72 gives index 10, which is 'A'.
  for (char& c : out) c = kAlphabet[random_[stream]() % kAlphabet.size()];
  return out;
}

void State::CountRequest(std::string_view endpoint) {
  std::lock_guard lock(mutex_);
  ++requests_[std::string(endpoint)];
}

void State::NoteConnectionAccepted() {
  std::lock_guard lock(mutex_);
  ++connections_accepted_;
  // The open count is raised before the comparison, so the peak includes this connection: with 2
  // open and a peak of 2, both become 3.
  connections_peak_ = std::max(connections_peak_, ++connections_open_);
}

void State::NoteMalformedRequest() {
  std::lock_guard lock(mutex_);
  ++malformed_requests_;
}

void State::NoteConnectionService(std::uint64_t connection, std::string_view service) {
  std::lock_guard lock(mutex_);
  // emplace does nothing when the connection is already there, so its later requests leave the
  // counts alone, even when they are for another service. Only the key matters; the stored bool is
  // not read.
  auto [it, inserted] = attributed_.emplace(connection, true);
  if (inserted) ++connections_[std::string(service)];
}

void State::ForgetConnection(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown connection is harmless, but the open count drops regardless, so this must
  // be called once for each accepted connection, whether or not it ever sent a request.
  attributed_.erase(connection);
  --connections_open_;
}

void State::Record(ReceivedRequest request) {
  std::lock_guard lock(mutex_);
  // The earliest requests are kept and later ones only counted. A limit of 0 keeps none.
  if (received_limit_ && received_.size() >= *received_limit_) {
    ++received_dropped_;
    return;
  }
  received_.push_back(std::move(request));
}

// Walks the rules in their order and returns the first one that is due, counting down as it goes.
// The predicate runs under the lock, so it must not call back into State.
template <typename Matches>
std::optional<FaultRule> State::TakeMatchingFault(std::string_view endpoint, Matches matches) {
  std::lock_guard lock(mutex_);
  for (auto& rule : faults_) {
    if (rule.endpoint != endpoint || !matches(rule)) continue;
    // A matching call that a rule still lets pass uses up one of its `after`, and the search goes
    // on, so a later rule can apply to the same call. With after = 1 and times = 1, the first
    // matching call passes, the second gets the fault and the third passes again.
    if (rule.after > 0) {
      --rule.after;
      continue;
    }
    if (rule.times) {
      // A spent rule stays in the list and is stepped over. A rule without `times` never runs out.
      if (*rule.times <= 0) continue;
      --*rule.times;
    }
    // The caller gets a copy, taken after the countdown, so its `times` is what remains after this
    // call.
    return rule;
  }
  return std::nullopt;
}

std::optional<FaultRule> State::TakeFault(std::string_view endpoint, std::string_view id) {
  return TakeMatchingFault(endpoint,
                           [id](const FaultRule& rule) { return !rule.id || *rule.id == id; });
}

// The whole call uses up one count of the rule, however many of its Ids match.
std::optional<FaultRule> State::TakeFaultForAny(std::string_view endpoint,
                                                const std::vector<std::string>& ids) {
  return TakeMatchingFault(endpoint, [&ids](const FaultRule& rule) {
    return !rule.id || std::find(ids.begin(), ids.end(), *rule.id) != ids.end();
  });
}

// Rules without an Id are left out here, as they would otherwise match every record of a
// collection and be spent on single records.
std::optional<FaultRule> State::TakeRecordFault(std::string_view endpoint, std::string_view id) {
  return TakeMatchingFault(endpoint,
                           [id](const FaultRule& rule) { return rule.id && *rule.id == id; });
}

std::string State::IssueRmmToken() {
  std::lock_guard lock(mutex_);
  std::string token = RandomText(40, kRmmToken);
  // Tokens are not removed again, so each stays valid as long as this State lives.
  rmm_tokens_.insert(token);
  return token;
}

bool State::RmmTokenValid(std::string_view token) {
  std::lock_guard lock(mutex_);
  return rmm_tokens_.count(std::string(token)) != 0;
}

bool State::WriteOrganisation(const std::string& id, std::string body, std::string json) {
  std::lock_guard lock(mutex_);
  // An existing record is kept and overwritten in place, so its write count carries on; only a new
  // Id starts from 0.
  auto [it, created] = organisations_.try_emplace(id);
  it->second.org_id = id;
  it->second.body = std::move(body);
  it->second.json = std::move(json);
  ++it->second.writes;
  return created;
}

bool State::WriteUser(const std::string& id, const std::string& org_id, std::string body,
                      std::string json) {
  std::lock_guard lock(mutex_);
  auto [it, created] = users_.try_emplace(id);
  // A user written again may have changed organisation. The old one is still in the record at this
  // point, so this must run before org_id is overwritten: a user moved from A to B would otherwise
  // be listed under both.
  if (!created) written_users_by_org_[it->second.org_id].erase(id);
  written_users_by_org_[org_id].insert(id);
  it->second.org_id = org_id;
  it->second.body = std::move(body);
  it->second.json = std::move(json);
  ++it->second.writes;
  return created;
}

std::vector<std::string> State::UsersOf(std::string_view org_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  std::set<std::string> seen;
  const std::string org(org_id);
  auto written = written_users_by_org_.find(org);
  // Gives the JSON last written for this user in this organisation, or null. The pointer leads
  // into users_ and holds only under the lock. The at() finds its entry because WriteUser fills
  // both maps in one locked step.
  auto written_json = [&](const std::string& id) -> const std::string* {
    if (written == written_users_by_org_.end() || written->second.count(id) == 0) return nullptr;
    return &users_.at(id).json;
  };
  if (auto it = data_users_.find(org); it != data_users_.end()) {
    for (const auto& user : it->second) {
      // A written user takes the place of the data's user with the same Id and keeps its position
      // in the list. Users without an Id cannot be matched and stay as the data has them.
      const std::string* replaced = user.id.empty() ? nullptr : written_json(user.id);
      out.push_back(replaced ? *replaced : user.json);
      seen.insert(user.id);
    }
  }
  if (written != written_users_by_org_.end()) {
    for (const auto& id : written->second) {
      // Only the users not yet given above are added, in the order of their Ids.
      if (!seen.count(id)) out.push_back(users_.at(id).json);
    }
  }
  return out;
}

void State::SetApiAllowance(std::int64_t used, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  api_used_ = used;
  api_limit_ = limit;
}

State::ApiCharge State::ChargeApiCall() {
  std::lock_guard lock(mutex_);
  // With a limit of 100 and 99 used, the call passes and makes it 100; the next one is refused and
  // leaves it at 100. A limit of 0 refuses every call.
  if (api_used_ >= api_limit_) {
    ++api_refused_;
    return {true, api_used_, api_limit_};
  }
  ++api_used_;
  return {false, api_used_, api_limit_};
}

std::string State::IssueSalesforceSession(std::string_view org_id) {
  std::lock_guard lock(mutex_);
  // At most the first 15 characters of the org's Id open the session, so the long and the short
  // form of an Id give the same prefix. A shorter Id is used whole.
  std::string session = std::string(org_id.substr(0, 15)) + "!AQ" + RandomText(4, kSession) + "AQ" +
                        RandomText(90, kSession);
  sessions_.insert(session);
  return session;
}

bool State::SessionValid(std::string_view session) {
  std::lock_guard lock(mutex_);
  return !session.empty() && sessions_.count(std::string(session)) != 0;
}

std::string State::StoreCursor(std::vector<std::string> records) {
  std::lock_guard lock(mutex_);
  // The prefix and 15 random characters make a name of 18 characters.
  std::string name = "01g" + RandomText(15, kCursor);
  cursors_[name] = std::move(records);
  return name;
}

std::optional<std::vector<std::string>> State::Cursor(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(std::string(name));
  if (it == cursors_.end()) return std::nullopt;
  // Returns a copy and keeps the cursor, so the same page can be asked for again and the caller
  // can read it after the lock is gone.
  return it->second;
}

State::UpsertOutcome State::UpsertAsset(const std::string& external_id, std::string body,
                                        const std::map<std::string, std::string>& fields) {
  std::lock_guard lock(mutex_);
  return UpsertAssetLocked(external_id, std::move(body), fields);
}

std::vector<State::UpsertOutcome> State::UpsertAssets(std::vector<AssetWrite> writes) {
  // One lock covers the whole batch, which is why the loop calls the locked helper: UpsertAsset
  // would wait for a mutex this thread already holds. An external Id that appears twice is created
  // by the first write and updated by the second.
  std::lock_guard lock(mutex_);
  std::vector<UpsertOutcome> outcomes;
  outcomes.reserve(writes.size());
  for (auto& w : writes) {
    outcomes.push_back(UpsertAssetLocked(w.external_id, std::move(w.body), w.fields));
  }
  return outcomes;
}

// The shared core of the single and the batch upsert and of the constructor's seeding. Once the
// object is shared, the caller must hold mutex_.
State::UpsertOutcome State::UpsertAssetLocked(const std::string& external_id, std::string body,
                                              const std::map<std::string, std::string>& fields) {
  auto [it, created] = assets_.try_emplace(external_id);
  StoredAsset& asset = it->second;
  if (created) {
    // Ids in the shape of Asset_RMM__c Ids, numbered in creation order.
    std::string number = std::to_string(++assets_created_);
    // The number is padded to 12 digits, so the 27th asset gets a0X, ten zeros, 27 and AAA: 18
    // characters in all. An update keeps the Id given at creation.
    asset.id = "a0X" + std::string(12 - number.size(), '0') + number + "AAA";
  }
  // Fields merge: those named are replaced, and the others keep their earlier value.
  for (const auto& [name, value] : fields) asset.fields[name] = value;
  asset.last_body = std::move(body);
  ++asset.writes;
  return {asset.id, created};
}

namespace {

// The text of a stored field (compact JSON), or nothing when it is no JSON string.
std::optional<std::string> StoredText(simdjson::dom::parser& parser,
                                      const std::map<std::string, std::string>& fields,
                                      const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  std::string_view text;
  if (parser.parse(it->second).get(text) != simdjson::SUCCESS) return std::nullopt;
  // The text is a view into the parser's own buffer, which the next parse reuses, so it is copied
  // out here.
  return std::string(text);
}

}  // namespace

std::vector<std::string> State::AssetsInService(const std::optional<std::string>& account_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  simdjson::dom::parser parser;
  for (const auto& [external_id, asset] : assets_) {
    auto retired = asset.fields.find("Retired__c");
    // Values are stored as compact JSON, so a ticked checkbox is exactly the text true and needs
    // no parsing.
    if (retired != asset.fields.end() && retired->second == "true") continue;
    const auto account = StoredText(parser, asset.fields, "Compte__c");
    // IdsMatch is asked both ways round, so the result does not depend on which side holds which
    // form of the Id. An asset whose Compte__c is missing or no string belongs to no account: it
    // appears only when no account is asked for.
    if (account_id &&
        !(account && (IdsMatch(*account, *account_id) || IdsMatch(*account_id, *account)))) {
      continue;
    }
    JsonWriter w;
    w.BeginObject();
    WriteAssetAttributes(w, asset.id);
    w.Key("ExternalID__c").String(external_id);
    w.Key("Compte__c").OptString(account);
    w.EndObject();
    out.push_back(w.Take());
  }
  return out;
}

bool State::AssetWithId(std::string_view id) {
  std::lock_guard lock(mutex_);
  // The map is keyed by external Id, so finding a record Id means going through all the assets.
  for (const auto& [external_id, asset] : assets_) {
    if (IdsMatch(asset.id, id)) return true;
  }
  return false;
}

State::UpdateOutcome State::UpdateAssetById(std::string_view id,
                                            const std::optional<std::string>& external_id,
                                            std::string body,
                                            const std::map<std::string, std::string>& fields) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(assets_.begin(), assets_.end(),
                         [&](const auto& entry) { return IdsMatch(entry.second.id, id); });
  if (it == assets_.end()) return UpdateOutcome::kNotFound;
  // A record sent with its own external Id skips this block; the lookup below would find the
  // record itself and report a duplicate. Both refusals come before any change, so a refused
  // update leaves the record and its write count as they were.
  if (external_id && *external_id != it->first) {
    if (assets_.count(*external_id)) return UpdateOutcome::kDuplicate;
    // The key of a map entry cannot be changed in place. Taking the node out and putting it back
    // moves the asset with its Id, fields and count, and `it` must then be set to the new position
    // for the writes below.
    auto node = assets_.extract(it);
    node.key() = *external_id;
    it = assets_.insert(std::move(node)).position;
  }
  for (const auto& [name, value] : fields) it->second.fields[name] = value;
  it->second.last_body = std::move(body);
  ++it->second.writes;
  return UpdateOutcome::kUpdated;
}

std::vector<std::string> State::AssetRecords(const std::optional<std::string>& account_id,
                                             const std::vector<std::string>& fields,
                                             const Schema& schema) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  simdjson::dom::parser parser;
  for (const auto& [external_id, asset] : assets_) {
    // Retired assets are included here, unlike in AssetsInService.
    if (account_id) {
      const auto account = StoredText(parser, asset.fields, "Compte__c");
      if (!(account && (IdsMatch(*account, *account_id) || IdsMatch(*account_id, *account)))) {
        continue;
      }
    }
    out.push_back(StoredAssetJson(external_id, asset, fields, schema));
  }
  return out;
}

void State::AddTeamsMessage(TeamsMessage message) {
  std::lock_guard lock(mutex_);
  teams_.push_back(std::move(message));
}

std::string State::ToJson() {
  // Held until the document is finished, so that counts and records belong to the same moment.
  // Other calls wait meanwhile.
  std::lock_guard lock(mutex_);
  JsonWriter w;
  w.BeginObject();
  w.Key("organizations");
  WriteWritten(w, organisations_);
  w.Key("users");
  WriteWritten(w, users_);
  w.Key("assets").BeginObject();
  for (const auto& [external_id, asset] : assets_) {
    w.Key(external_id).BeginObject();
    w.Key("id").String(asset.id);
    w.Key("writes").Int(asset.writes);
    w.Key("fields").BeginObject();
    // Field values are stored as JSON already; String would quote them a second time.
    for (const auto& [name, value] : asset.fields) w.Key(name).Raw(value);
    w.EndObject();
    w.Key("body").String(asset.last_body);
    w.EndObject();
  }
  w.EndObject();
  w.Key("teams_messages").BeginArray();
  for (const auto& m : teams_) {
    w.BeginObject();
    w.Key("body").String(m.body);
    w.Key("content_type").String(m.content_type);
    w.Key("accepted").Bool(m.accepted);
    w.EndObject();
  }
  w.EndArray();
  w.Key("requests");
  WriteCounts(w, requests_);
  w.Key("connections");
  WriteCounts(w, connections_);
  w.Key("connections_accepted").Int(connections_accepted_);
  w.Key("connections_peak").Int(connections_peak_);
  w.Key("salesforce_api").BeginObject();
  w.Key("used").Int(api_used_);
  w.Key("limit").Int(api_limit_);
  w.Key("refused").Int(api_refused_);
  w.EndObject();
  w.Key("malformed_requests").Int(malformed_requests_);
  w.Key("received").BeginArray();
  for (const auto& r : received_) {
    w.BeginObject();
    w.Key("service").String(r.service);
    w.Key("endpoint").String(r.endpoint);
    w.Key("method").String(r.method);
    w.Key("target").String(r.target);
    w.Key("headers").BeginArray();
    // Headers are written as [name, value] pairs, not as an object, so repeated names and their
    // order survive.
    for (const auto& [name, value] : r.headers)
      w.BeginArray().String(name).String(value).EndArray();
    w.EndArray();
    w.Key("body").String(r.body);
    w.EndObject();
  }
  w.EndArray();
  w.Key("received_dropped").Int(received_dropped_);
  w.EndObject();
  return w.Take();
}

}  // namespace sandbox
