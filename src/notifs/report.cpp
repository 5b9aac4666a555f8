/*
 * Turns the run's figures into the French wording of the Teams report. reportMessage assembles the
 * classic HTML message from reportTitle and timesOf, which stamps both ends in local time but
 * measures the duration between the monotonic readings. The texts built from counts write a plural
 * ending only from 2 on, so 0 and 1 stay singular.
 */
#include "notifs/report.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/localtime.hpp"

namespace notifs {

namespace {

// `scaled` / 10^digits with up to `digits` decimals, trailing zeros and a bare point dropped.
std::string Decimal(std::uint64_t scaled, int digits) {
  std::uint64_t unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 10;
  std::string out = std::to_string(scaled / unit);
  std::uint64_t frac = scaled % unit;
  if (frac == 0) return out;
  // Padding to the full width keeps leading zeros: 12050 with 3 digits leaves frac 50, written
  // "050" and trimmed to "05", which gives "12.05". As frac is not zero here, a digit remains
  // after the trimming.
  std::string decimals = fmt::format("{:0{}}", frac, digits);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return out + "." + decimals;
}

std::string Stamp(const Timestamp& t) { return platform::ReportStamp(platform::ToLocal(t.Wall)); }

}  // namespace

Timestamp Timestamp::Now(const platform::Clock& clock) { return {clock.Now(), clock.Monotonic()}; }

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  // Zero needs its own text, as the branches below would give "0ns".
  if (n == 0) return "0s";
  // The magnitude in unsigned arithmetic, which also holds the most negative count.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  std::string out;
  if (u < kMicro) {
    out = std::to_string(u) + "ns";
  } else if (u < kMilli) {
    out = Decimal(u, 3) + "\xC2\xB5s";  // µs, the micro sign U+00B5
  } else if (u < kSecond) {
    out = Decimal(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / kSecond;
    // Both tests look at the total seconds, so a whole hour brings its minutes along even at zero:
    // 3600 s gives "1h0m0s".
    if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
    if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
    // The seconds left and the fraction are joined into one count of nanoseconds: 3723.5 s leaves
    // 3500000000, which Decimal writes as "3.5" after "1h2m".
    out += Decimal(secs % 60 * kSecond + u % kSecond, 9) + "s";
  }
  return n < 0 ? "-" + out : out;
}

std::string failedWritesText(const FailedWrites& failed) {
  const std::pair<std::int64_t, std::string_view> kinds[] = {{failed.Organizations, "organisation"},
                                                             {failed.Users, "utilisateur"},
                                                             {failed.Assets, "équipement"}};
  std::string out;
  for (const auto& [count, noun] : kinds) {
    // A kind at zero is skipped before the separator is written, so 3 users and 2 assets give "3
    // utilisateurs, 2 équipements" without a leading comma.
    if (count <= 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}{}", count, noun, count > 1 ? "s" : "");
  }
  return out;
}

std::string failedAndHeldText(std::int64_t failed, std::int64_t held) {
  return fmt::format("{} en échec, {} retenue{}", failed, held, held > 1 ? "s" : "");
}

std::string reasonsText(const std::vector<std::pair<std::string, std::int64_t>>& reasons) {
  std::string out;
  for (const auto& [reason, count] : reasons) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", reason, count);
  }
  return out;
}

std::string reportTitle(const Report& report) {
  std::string title = "Résumé pour la tâche " + report.AppName;
  if (!report.Name.empty()) title += " (" + report.Name + ")";
  return title;
}

std::string unchangedText(const FailedWrites& unchanged) {
  // The wording of failed writes fits here too, since it names only counts and kinds; its empty
  // result becomes "0".
  std::string out = failedWritesText(unchanged);
  return out.empty() ? "0" : out;
}

std::string serialText(const SerialCounts& counts) {
  std::string out = fmt::format("{} repris, {} lié{}", counts.Rekeyed, counts.Linked,
                                counts.Linked > 1 ? "s" : "");
  // The first two counts are written even at zero, failures and duplicates only above it.
  if (counts.Failed > 0) out += fmt::format(", {} en échec", counts.Failed);
  if (counts.Duplicates > 0) out += fmt::format(", {} en double", counts.Duplicates);
  return out;
}

std::string departureText(const DepartureCounts& counts) {
  std::string out = std::to_string(counts.Done);
  if (counts.Failed > 0) out += fmt::format(", {} en échec", counts.Failed);
  if (counts.Held > 0) {
    out += fmt::format(", {} compte{} retenu{}", counts.Held, counts.Held > 1 ? "s" : "",
                       counts.Held > 1 ? "s" : "");
  }
  return out;
}

ReportTimes timesOf(const Report& report) {
  // The cast brings the clock's own tick to the nanoseconds FormatDuration takes.
  auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(report.EndDate.Monotonic -
                                                                       report.BeginDate.Monotonic);
  return {Stamp(report.BeginDate), Stamp(report.EndDate), FormatDuration(duration)};
}

MsftTeamsMessage reportMessage(const Report& report) {
  const ReportTimes times = timesOf(report);
  std::string text;
  text += "Objets externes : <b>";
  text += std::to_string(report.CountOnExternal);
  text += "</b></br>";
  text += "Date de début : <i>";
  text += times.Begin;
  text += "</i></br>";
  text += "Date de fin : <i>";
  text += times.End;
  text += "</i></br>";
  text += "Durée : <i>";
  text += times.Duration;
  text += "</i>";
  return {reportTitle(report), std::move(text)};
}

}  // namespace notifs
