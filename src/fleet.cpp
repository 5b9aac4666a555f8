/*
 * Spreads the accounts over a pool of threads that draw from one shared queue. A worker runs the
 * account's organisation task on an extra thread while it syncs the account itself, and joins it
 * before advancing the bar. With a batch size above 1, the workers share one batch and one
 * contacts map through the sinks.
 */
#include "fleet.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "init.hpp"
#include "main.hpp"
#include "salesforce/upsertBatch.hpp"
#include "salesforce/vars.hpp"

namespace brindlesync {

std::int64_t runFleet(const std::map<std::string, salesforce::Account>& accounts,
                      platform::ProgressBar& bar) {
  std::optional<salesforce::AssetBatch> batch;
  std::map<std::string, std::map<std::string, salesforce::Contact>> contacts;
  accountSinks sinks;
  if (salesforce::BatchSize > 1) {
    batch.emplace(salesforce::BatchSize);
    contacts = salesforce::GetAllContacts();
    sinks = {&*batch, &contacts};
  }

  std::vector<const salesforce::Account*> queue;
  queue.reserve(accounts.size());
  for (const auto& [id, account] : accounts) queue.push_back(&account);

  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> agents{0};
  std::mutex barMu;  // the bar draws from one worker at a time
  auto worker = [&] {
    // The atomic increment hands each index to one worker only; with 3 accounts, a worker that
    // draws 3 stops.
    for (std::size_t i = next++; i < queue.size(); i = next++) {
      std::thread organisation(organisationTask, *queue[i]);
      agents += syncAccount(*queue[i], sinks);
      organisation.join();
      std::lock_guard lock(barMu);
      bar.Add(1);
    }
  };
  std::vector<std::thread> workers;
  const std::size_t n = std::min<std::size_t>(SyncConcurrency, queue.size());
  for (std::size_t w = 0; w < n; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  // Only after the joins, since until then a worker may still reach the batch through its sinks.
  if (batch) batch->Finish();
  return agents.load();
}

}  // namespace brindlesync
