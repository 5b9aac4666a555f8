// Everything the sandbox holds and received while it runs, shared by the request threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data.hpp"

namespace sandbox {

struct Schema;

struct ReceivedRequest {
  std::string service;
  std::string endpoint;
  std::string method;
  std::string target;  // path and query as the client sent them
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A record written through the RMM: the body as received and the same JSON in compact form.
struct WrittenRecord {
  std::string org_id;
  std::string body;
  std::string json;
  int writes = 0;
};

struct StoredAsset {
  std::string id;                             // the Salesforce record Id it was given
  std::map<std::string, std::string> fields;  // field name -> compact JSON value
  std::string last_body;
  int writes = 0;
};

struct TeamsMessage {
  std::string body;
  std::string content_type;
  bool accepted = false;
};

class State {
 public:
  // Keeps the first `received_limit` requests in full (nullopt: all of them). With a seed, the
  // tokens, sessions and cursor names it issues follow from it, each kind in its own sequence,
  // so that two sandboxes with the same seed answer the same requests alike.
  explicit State(const Data& data, std::optional<size_t> received_limit = 10000,
                 std::optional<std::uint64_t> seed = std::nullopt);

  // Request and connection counts. A connection belongs to the service of its first request.
  void CountRequest(std::string_view endpoint);
  void NoteConnectionAccepted();
  void NoteConnectionService(std::uint64_t connection, std::string_view service);
  void ForgetConnection(std::uint64_t connection);
  // A request that was no HTTP request: the library answered it 400 before any route.
  void NoteMalformedRequest();
  void Record(ReceivedRequest request);

  // The fault rule that applies to this call, if any; a rule with a count is used up by it.
  std::optional<FaultRule> TakeFault(std::string_view endpoint, std::string_view id);
  // The same for a call about several Ids (a collection upsert's records): a rule with an Id
  // applies when it is one of them.
  std::optional<FaultRule> TakeFaultForAny(std::string_view endpoint,
                                           const std::vector<std::string>& ids);
  // Only the rules that name this Id: one record of a collection, under the single call's name.
  std::optional<FaultRule> TakeRecordFault(std::string_view endpoint, std::string_view id);

  std::string IssueRmmToken();
  bool RmmTokenValid(std::string_view token);
  bool WriteOrganisation(const std::string& id, std::string body, std::string json);
  bool WriteUser(const std::string& id, const std::string& org_id, std::string body,
                 std::string json);
  // The RMM users of an organisation as JSON objects: those of the data, then those written.
  std::vector<std::string> UsersOf(std::string_view org_id);

  // The org's allowance of REST calls over 24 hours, and how much of it is spent.
  void SetApiAllowance(std::int64_t used, std::int64_t limit);
  struct ApiCharge {
    bool refused = false;  // the allowance was spent already: the call is not counted
    std::int64_t used = 0;
    std::int64_t limit = 0;
  };
  // One REST call against the allowance: counted while some is left, refused once none is.
  ApiCharge ChargeApiCall();

  std::string IssueSalesforceSession(std::string_view org_id);
  bool SessionValid(std::string_view session);
  // Keeps the records of a query answer for its further pages; gives the cursor's name.
  std::string StoreCursor(std::vector<std::string> records);
  std::optional<std::vector<std::string>> Cursor(std::string_view name);

  struct UpsertOutcome {
    std::string id;
    bool created = false;
  };
  UpsertOutcome UpsertAsset(const std::string& external_id, std::string body,
                            const std::map<std::string, std::string>& fields);
  struct AssetWrite {
    std::string external_id;
    std::string body;
    std::map<std::string, std::string> fields;
  };
  // Several upserts at once, in order, as one step that no other call sees half done.
  std::vector<UpsertOutcome> UpsertAssets(std::vector<AssetWrite> writes);
  // The assets in service (Retired__c false, or never set: the checkbox's default) of the account
  // (either form of its Id), or of every account, as query records with "ExternalID__c" and
  // "Compte__c", in the order of their external Ids.
  std::vector<std::string> AssetsInService(const std::optional<std::string>& account_id);
  // Whether a record has this Salesforce Id (either form).
  bool AssetWithId(std::string_view id);
  // A write by Salesforce Id: the fields, and the external Id when given (the record is then
  // known by it from now on). Refused when no record has the Id, or another holds the external
  // Id.
  enum class UpdateOutcome { kUpdated, kNotFound, kDuplicate };
  UpdateOutcome UpdateAssetById(std::string_view id, const std::optional<std::string>& external_id,
                                std::string body, const std::map<std::string, std::string>& fields);
  // Every record of the account (either form of its Id), or of every account, with `fields` in
  // the forms the service reads them back (sf_records.hpp), in the order of their external Ids.
  std::vector<std::string> AssetRecords(const std::optional<std::string>& account_id,
                                        const std::vector<std::string>& fields,
                                        const Schema& schema);

  void AddTeamsMessage(TeamsMessage message);

  // The whole state as one JSON object (see docs/sandbox.md).
  std::string ToJson();

 private:
  // The three kinds of issued text, each drawn from its own generator.
  enum Stream { kRmmToken, kSession, kCursor, kStreams };
  std::string RandomText(size_t length, Stream stream);
  template <typename Matches>
  std::optional<FaultRule> TakeMatchingFault(std::string_view endpoint, Matches matches);
  UpsertOutcome UpsertAssetLocked(const std::string& external_id, std::string body,
                                  const std::map<std::string, std::string>& fields);

  std::mutex mutex_;
  std::mt19937_64 random_[kStreams];
  std::optional<size_t> received_limit_;
  std::vector<FaultRule> faults_;
  std::map<std::string, std::int64_t> requests_;
  std::map<std::string, std::int64_t> connections_;
  std::int64_t connections_accepted_ = 0;
  std::int64_t connections_open_ = 0;
  std::int64_t connections_peak_ = 0;  // most connections open at once
  std::int64_t malformed_requests_ = 0;
  std::unordered_map<std::uint64_t, bool> attributed_;
  std::vector<ReceivedRequest> received_;
  std::int64_t received_dropped_ = 0;

  std::set<std::string> rmm_tokens_;
  std::map<std::string, WrittenRecord> organisations_;
  std::map<std::string, WrittenRecord> users_;
  std::map<std::string, std::vector<RmmRecord>> data_users_;  // by organisation
  std::map<std::string, std::set<std::string>> written_users_by_org_;

  std::int64_t api_used_ = 0;
  std::int64_t api_limit_ = 100000;
  std::int64_t api_refused_ = 0;

  std::set<std::string> sessions_;
  std::map<std::string, std::vector<std::string>> cursors_;
  std::map<std::string, StoredAsset> assets_;
  std::int64_t assets_created_ = 0;
  std::vector<TeamsMessage> teams_;
};

}  // namespace sandbox
