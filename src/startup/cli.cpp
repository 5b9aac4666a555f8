/*
 * Turns the command line into one action with an optional text, and supplies the texts for help,
 * version and misuse. ParseArgs does no input or output and throws no usage error: a mistake comes
 * back as Action::BadUsage carrying the word to blame, which is the form UsageErrorText takes as
 * its argument. The three text functions return complete strings ending in a line feed and leave
 * the choice of stream to the caller. The option names appear in the parser, in the help and in
 * the short usage line, so a new option has to be added in all three.
 */
#include "startup/cli.hpp"

#include "platform/log_escape.hpp"

#ifndef BRINDLESYNC_VERSION
// Used when the build defines no version, so the program still compiles and reports "brindlesync
// unknown". A value given by the build has to be a quoted string, because VersionText appends it
// to a std::string.
#define BRINDLESYNC_VERSION "unknown"
#endif

namespace brindlesync {

// Expects the arguments without the program name, since an empty list means a normal run and the
// first element is taken as the option. The text returned beside the action is the plan's file for
// DryRun, the word to blame for BadUsage and empty otherwise. For example, "--dry-run plan.json"
// gives DryRun with "plan.json", while "--check now" gives BadUsage with "now".
Command ParseArgs(const std::vector<std::string_view>& args) {
  // This has to precede the call to front(), which is undefined on an empty vector.
  if (args.empty()) return {Action::Run, ""};
  const std::string_view first = args.front();
  // Handled apart from the other options because it takes an operand. The match is on the whole
  // word, so "--dry-run=plan.json" does not enter here and is refused further down as an unknown
  // option.
  if (first == "--dry-run") {
    // The size is tested first so that args[1] is read only when it exists. An absent or empty
    // file name leaves no useful word to quote, so the option itself is reported: "--dry-run"
    // alone gives BadUsage with "--dry-run".
    if (args.size() < 2 || args[1].empty()) return {Action::BadUsage, std::string(first)};
    // One operand is the limit, and the first surplus word is the one reported: "--dry-run a b c"
    // blames "b".
    if (args.size() > 2) return {Action::BadUsage, std::string(args[2])};
    // The operand is passed on as it stands, without a look at its form. "-" therefore reaches the
    // caller unchanged, and a word that looks like an option is taken as a file name: "--dry-run
    // --check" plans into a file called "--check".
    return {Action::DryRun, std::string(args[1])};
  }
  const bool known = first == "--help" || first == "--version" || first == "--check";
  // An unknown first word is reported before surplus words are considered, so "--foo bar" blames
  // "--foo", whereas "--help bar" passes this test and blames "bar" below.
  if (!known) return {Action::BadUsage, std::string(first)};
  // The options stand alone: anything after them is a mistake, not something to ignore.
  if (args.size() > 1) return {Action::BadUsage, std::string(args[1])};
  if (first == "--check") return {Action::Check, ""};
  // Only --help and --version can still be here, which is why the second needs no test of its own.
  // An option added to `known` without a branch above this line would be answered as --version.
  return {first == "--help" ? Action::ShowHelp : Action::ShowVersion, ""};
}

// The defaults and limits in this text are written by hand, not read from the code that applies
// them, so a change there has to be repeated here. Among them are the login mode "password", a
// batch size of 1 and API version 51.0, which the Settings struct also holds, and the serial rules
// under MATCH_BY_SERIAL, which normalisedSerial and realSerial carry out: separators dropped,
// upper case, at least 5 characters.
std::string HelpText() {
  // A raw string literal: quotes, backslashes, indentation and line breaks are printed exactly as
  // typed, so the JSON samples need no escapes, and a code comment placed inside would become part
  // of the help. The text starts right after the opening parenthesis to avoid a blank first line.
  // A closing parenthesis directly followed by a double quote would end the literal early; wording
  // that needs this pair calls for a delimiter of its own in the opening and closing marks.
  return R"(Usage: brindlesync [--help | --version]
       brindlesync --dry-run FILE
       brindlesync --check

Brings a Salesforce org and an RMM server into line, in one pass:
  - writes the identity of every client, institutional, private-person and prospect account to
    the RMM organisation that bears the account's Salesforce Id;
  - upserts every inventory agent of that organisation into Salesforce as an Asset_RMM__c
    record, linked to the account and to the contact that uses the computer;
  - writes every active contact of the account to the RMM as a user of the organisation;
  - posts a summary of the run (agents seen, start, end, duration) to a Microsoft Teams channel.

Settings come from environment variables. A .env file in the working directory may supply
them; variables already set, even to the empty text, keep their values. A variable set to
the empty text counts as missing.

The secrets (RMM_PASSWORD, SALESFORCE_PWD, SALESFORCE_SECURITY_TOKEN, SALESFORCE_CLIENT_SECRET,
TEAMS_URL, METRICS_PUSHGATEWAY_URL) may come from files instead: the variable NAME, else the
file named by NAME_FILE, else the file NAME in $CREDENTIALS_DIRECTORY (systemd's credentials).
A file's value is its content less one final line feed. Both NAME and NAME_FILE set, or a file
that cannot be read, is no regular file, is over 64 KiB or others may read, stops start-up.

  LOG_LEVEL                  debug, info, warn, error, fatal or disable (default: debug)
  SALESFORCE_USER            Salesforce user name (required)
  SALESFORCE_PWD             Salesforce password (required)
  SALESFORCE_SECURITY_TOKEN  Salesforce security token (required)
  SALESFORCE_CLIENT_ID       client identifier sent with the Salesforce login (required)
  RMM_USERNAME               RMM user name (required)
  RMM_PASSWORD               RMM password (required)
  RMM_URL                    base address of the RMM server (required)
  TEAMS_URL                  Teams incoming webhook address; "default" sends no report
                             (default: default)
  SALESFORCE_LOGIN_URL       Salesforce login address
                             (default: https://login.salesforce.com)
  SALESFORCE_AUTH            Salesforce login mode: password (SOAP login with user name,
                             password and security token), client-credentials or jwt
                             (OAuth 2.0; no password or security token needed)
                             (default: password)
  SALESFORCE_CLIENT_SECRET   the connected app's consumer secret (required with
                             client-credentials, where SALESFORCE_LOGIN_URL is the org's
                             My Domain address and SALESFORCE_CLIENT_ID its consumer key)
  SALESFORCE_JWT_KEY_FILE    PEM RSA private key whose certificate the connected app holds
                             (required with jwt, with SALESFORCE_USER and
                             SALESFORCE_CLIENT_ID)
  SALESFORCE_JWT_AUDIENCE    the JWT assertion's audience (default: https://test.salesforce.com
                             for test.salesforce.com and sandbox My Domains, else
                             https://login.salesforce.com)
  SALESFORCE_API_VERSION     the Salesforce API version of every call, NN.0 (default: 51.0)
  REPORT_NAME                the tenant's name, added to the report's title, after it in
                             brackets: ... brindlesync (NAME) (default: none)
  TEAMS_REPORT               always, or failures: the report is posted only for a run that
                             failed or in which a write failed or was held back
                             (default: always)
  TEAMS_FORMAT               classic (incoming webhook message) or workflows (Adaptive Card
                             for a Teams Workflows webhook; chosen anyway for *.logic.azure.com
                             and *.powerplatform.com addresses) (default: classic)

Large organisations:
  SYNC_CONCURRENCY           accounts in progress at once, 1 to 64 (default: 1)
  SALESFORCE_BATCH_SIZE      assets per Salesforce upsert request, 1 to 200 (default: 1);
                             above 1 the contacts of all accounts are read with one query
  With either above 1 (fleet mode), a request that fails transiently (no connection, reset,
  time-out, 429, 500, 502, 503, 504, an answer cut short or of the wrong shape) is sent again
  as it is after its Retry-After (at most 30 s) or about 1, 2 and 4 s, at most three times;
  only a record's own refusal sends it again without its contact.
  RETRY_BUDGET_S             seconds the whole run may wait before retries, 0 to 3600
                             (default: 300)
  REQUEST_TIMEOUT_S          overall time-out of each Salesforce and Teams request in fleet
                             mode, in seconds, 1 to 3600 (default: 120)

Writing only what changed (off by default):
  WRITE_CHANGES_ONLY         on: each account's Asset_RMM__c records are read before its assets
                             are written (one query per account; one for all accounts in fleet
                             mode, which the retirements also use), and an asset whose record
                             already holds every value the run would send, or an RMM user listed
                             exactly as the run would write it, is not written: it counts as
                             unchanged. Organisations are written every run. An account whose
                             assets could not be read has them all written (default: off)

Exclusions (off by default):
  HONOUR_EXCLUSIONS          on: an account whose RMM_Sync_Excluded__c is ticked gets no
                             request at all (one info line names it), and an Asset_RMM__c
                             record whose Sync_Excluded__c is ticked is never written, retired,
                             re-keyed or linked; each account's records are read to learn of it
                             (as with WRITE_CHANGES_ONLY), and when they cannot be, none of its
                             assets is written (default: off)

Re-imaged computers (off by default):
  MATCH_BY_SERIAL            on: each account's Asset_RMM__c records are read (as with
                             WRITE_CHANGES_ONLY); a listed agent without a record whose serial
                             (compared trimmed, upper case, without spaces, dashes and dots;
                             placeholders such as "To be filled by O.E.M." and serials under 5
                             characters never match) is that of exactly one record of the same
                             account whose agent is no longer listed takes that record over: its
                             ExternalID__c is rewritten to the new agent Id (by record Id), the
                             former Id goes in front of PreviousAgentIDs__c. A record whose agent
                             is gone and whose serial a listed agent with its own record holds
                             gets ReplacedBy__c (retired in the same write with
                             RETIRE_MISSING_ASSETS=on). A serial two agents or two records share
                             decides nothing, with a warning (default: off)

Departures (off by default):
  RETIRE_MISSING_ASSETS      on: after the last account, every Asset_RMM__c in service of an
                             account handled whose agent no RMM organisation listed is retired
                             (Retired__c true, RetiredOn__c the run's start date); a listed
                             computer is written back in service (default: off)
  DISABLE_DEPARTED_USERS     on: after the last account, every enabled RMM user whose Id is a
                             Salesforce Contact Id and whose contact was written under no account
                             is written back as listed, disabled (default: off)
  DEPARTURE_MAX_PERCENT      0 to 100 (default: 50): an account whose retirements (disablings)
                             would pass this share of its computers in service (enabled users)
                             and concern more than 2 records, or whose agent listing is empty
                             while Salesforce holds computers in service for it, is held back
                             with a warning; 100 lifts both guards
  Nothing departs for an account whose agents, users or contacts were not read whole, nor in a
  run that ends on a fatal event or a stop signal; no computer is retired in a run in which any
  account's agent listing failed or did not decode, and no user disabled in one in which any
  account's users or contacts were not read whole (a query whose pages hold fewer records than
  its totalSize included): what moved there would be unseen. Nothing is ever deleted. A retired
  computer comes back when the RMM lists it again, or when Retired__c is cleared in Salesforce.

Limits and monitoring:
  MAX_ANSWER_MB              largest answer body read, in MiB (default: 512)
  METRICS_FILE               Prometheus text file written at the end of every run (not a
                             dry run), for node_exporter's textfile collector (default: none)
  METRICS_PUSHGATEWAY_URL    Prometheus Pushgateway that receives the same metrics at the end
                             of every run; user:password@ goes as Basic authentication
                             (default: none)
  METRICS_INSTANCE           the pushed group's instance label, and the tenant label of every
                             pushed sample (default: the host name)
  RESULTS_FILE               file replaced at the end of every run (not a dry run) with one
                             JSON line per record: its result and, when not written, a
                             stable reason; then a summary (default: none)
  RUN_INTERVAL               the time between two scheduled runs, such as 30m or 24h (units s,
                             m, h, d), written to the metrics for the staleness alerts, which
                             then wait twice that (default: none, no such metric)
  SALESFORCE_API_RESERVE     requests of the org's daily Salesforce API allowance to leave to
                             its other integrations: once fewer are left, no further
                             Salesforce write is sent, and a run that held one back fails
                             (default: 0, never)
  FAIL_WRITES_PERCENT        1 to 100: a run in which more than this share of the writes of
                             any one kind (organisations, users, assets, retirements,
                             disablings) failed ends with status 1 (default: unset, never)

HTTPS is checked against the system trust store, or SSL_CERT_FILE / SSL_CERT_DIR when set;
https_proxy and no_proxy are honoured.

Log lines go to standard output; progress bars and the Salesforce client's and Teams lines
go to standard error.
  LOG_FORMAT                 text (as above), json (one JSON object per line on both streams:
                             time in UTC, level, logger "run" or "plain", msg, and service,
                             kind, id, account for a line about one record; no progress bar)
                             or journal (the text lines behind systemd's priority: <3> error,
                             <4> warn, <6> info, <7> debug, <2> fatal) (default: text)
  PROGRESS_BAR               always, auto (drawn only when standard error is a terminal: none
                             in a journal or a container's log) or never (default: always)
  LOG_LEVEL=disable (or any name that is no level: verbose, off, "warning ") prints nothing
  and lets the run go on after a fatal event, but that run still ends with status 1 and
  run_success 0, and no user is written from a users listing that failed.

Exit status:
  0  the run went through, whether or not the Teams report was accepted; --check: every
     check passed
  1  a required setting is missing or out of range, a secret file was refused, a login
     failed, an RMM listing failed, the Teams post failed, any fatal event (also under
     LOG_LEVEL=disable, which prints it not), the account query failed or Salesforce
     requests were held back for the org's API allowance (the run still goes to its end and
     posts its report), more than FAIL_WRITES_PERCENT of a kind's writes failed, or the dry
     run's plan could not be written;
     --check: a check failed
  2  the command line was not understood
  128+N  the run was stopped by signal N (SIGTERM: 143, SIGINT: 130, SIGHUP: 129): no new
     account is taken, what is queued is sent within 20 s, the metrics are written

Options:
  --help            show this text
  --version         show the version
  --check           start up and log in as a run does, then check without writing anything
                    (no organisation, user or asset write, no Teams post, no metrics): every
                    setting (all refusals, not only the first), both logins, the fields of
                    Account, Contact and Asset_RMM__c that the settings in force read and
                    write (readable; createable and updateable; ExternalID__c an external Id
                    and unique), the API allowance left against one run's cost and
                    SALESFORCE_API_RESERVE, the agents and users listings of the first
                    account, and TEAMS_URL (a classic connector webhook fails: Microsoft
                    retires them). One line per check on standard output, "ok" or "FAIL" with
                    what to do; the log lines go to standard error. Status 0 when every check
                    passes, else 1
  --dry-run FILE    log in and read everything a run reads, with the same settings, but send no
                    write (no organisation, user or asset write, no Teams post); write instead
                    the plan of the writes to FILE ("-": standard output): one JSON object per
                    line, {"service":...,"kind":"organization"|"user"|"asset","id":...,
                    "body":{...}} with the body the run would send, sorted by kind then id, and
                    a last line {"summary":{"organizations":N,"users":N,"assets":N,
                    "agents_seen":N}}. With departures on, retirements and disablings are lines
                    of the kinds "asset_retirement" and "user_disable", and the summary adds
                    "asset_retirements" and "user_disables"; with WRITE_CHANGES_ONLY=on only the
                    writes the run would send are planned, and the summary adds
                    "unchanged":{"organizations":N,"users":N,"assets":N}; with MATCH_BY_SERIAL=on
                    the re-keys are lines of the kind "asset_rekey" (the record Id, the body the
                    new and former agent Ids), links alone of the kind "asset_link", and the
                    summary adds "asset_rekeys" and "asset_links"; with HONOUR_EXCLUSIONS=on it
                    adds "excluded":{"accounts":N,"assets":N}. The exit status is the
                    run's.
)";
}

// The first literal is made a std::string because two plain literals cannot be joined with +. With
// the fallback above, the result is "brindlesync unknown" and a line feed.
std::string VersionText() { return std::string("brindlesync ") + BRINDLESYNC_VERSION + "\n"; }

// Takes the text that ParseArgs returns with BadUsage. For "--foo" the message begins:
// brindlesync: unexpected argument '--foo'. When the file name of a dry run is missing, the word
// quoted is "--dry-run", and the usage in brackets then shows that a FILE belongs after it.
std::string UsageErrorText(std::string_view argument) {
  // Shown, never obeyed by the terminal: its control characters escaped as in every log line.
  std::string text = "brindlesync: unexpected argument '";
  // The argument enters the message through this call alone; joining it with + instead would let a
  // raw escape sequence typed on the command line reach the terminal.
  platform::AppendEscaped(text, argument);
  // The usage is kept to one line, so the whole message stays a single line; it is a separate copy
  // of the forms at the top of HelpText and has to be kept in step with them.
  return text + "' (usage: brindlesync [--help | --version | --dry-run FILE | --check])\n";
}

}  // namespace brindlesync
