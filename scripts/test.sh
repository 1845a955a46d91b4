#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers, starts the test
# services and runs every test, then the tests of the threaded code again
# under ThreadSanitizer. The last line counts the tests of both runs that
# passed, failed and were skipped (only tests that cannot run on this machine
# skip: under CI=true a missing service fails its test).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The ThreadSanitizer run, by test suite, grouped by the code whose threads
# they drive:
tsan_suites=(
  # the blocking pool, the dispatcher's task pool and its commands
  BlockingPool TaskPool DispatcherFixture SharedState CancelQuery RunningStatement
  # application state: live sessions, leases, the idle closer, transfers
  GetSession InsertSession LiveSessionState SessionLease TakeIdleSessions WithStore SchemaCache
  IdleCloser CloseIdleSessions ReleaseIdleResults TransferRegistry ProgressReporter
  # browser mode
  ServeTest ServeBodyCapTest ServeCacheTest ServeCapTest ServeDispatchTest ServeLoadTest
  ServeReserveTest ServeSlotsTest ServeSlowClientTest
  # folder sync and its watchers, the two-installation runs and the folder's lock
  FolderWatchers SyncCommands SyncRuns ScriptsFolderCommands ScriptsRequests SyncRandom SyncRun
  # MariaDB's alarm thread (time-outs, stopped servers) and its pool; the
  # cancels of a statement, a page or a batch from another thread, and
  # those that must not reach a shared connection's next statement
  MariaDbPool PoolOpenings MariaDbSession SingleStorePaths StoppedServer UnaskedBytes Alarm MariaDbEdits
  TricklingServer SilentServer CancelReach MongoPeerFaults SideReadEnd
  # waits over a dead link that ask the server apart, on threads of their
  # own: PostgreSQL's, MariaDB's and Redis's
  DeadLink MariaDbDeadLink RedisSilentLink RedisBusySecondConnection StalledLink RedisHeldReply
  RedisCommandCut
  # the wrong-port probe beside a connect on its own thread
  ServerProbe MariaDbOtherServer MariaDbConnect OpenPgConnection OpenPgConnectionTimeout RedisSession
  SlowLinkConnect
  # the cancel of one job's work beside the other callers' work on a session,
  # and of a page, a key read or a save waiting on a server or a lock that
  # holds it; PostgreSQL's batches on the edit connection it keeps
  RunningWork RedisPageCancel RedisPageWait RedisKeyWait RedisSaveWait KeyCommandsOnAStoppedServer
  EditsTest DuckDbEdits ApplyChanges MariaDbEditEnds EditCancelAtCommit GridSaveEnds
  # Neo4j's cancel from another thread and its keep-alive task; the stops a
  # cancel leaves running on the server, Elasticsearch's too
  Neo4jSessionTest Neo4jCancel EsSessionTest
  # row streams read ahead on a thread of their own, and Snowflake's chunks
  # downloaded side by side
  MongoRows StreamRows Execute StreamTest ExecuteTest StatementTimer DuckDbStream DuckDbExecute
  OracleRows OracleCancel OracleExecute SnowflakeResults SnowflakeSession
  # the client tools' runner and its server test on a thread of its own
  Runner ToolSilence
)
# Left out: ThreadSanitizer cannot start threads in a child forked from a
# process with threads, which is what the first test checks; its shadow
# memory counts in the peak growth the second measures.
tsan_excluded=(BlockingPool.AForkedChildRunsItsWorkOnThreadsOfItsOwn
               EsSessionTest.TheReplyCapHoldsAtItsByteAndAReplyFarPastItIsNotReadOn)
tsan_regex="^($(IFS='|'; echo "${tsan_suites[*]}"))\\."
tsan_exclude="^($(IFS='|'; echo "${tsan_excluded[*]}"))\$"
# A race fails its test; scripts/tsan.supp lists the third-party ones.
tsan_options="halt_on_error=1 second_deadlock_stack=1 suppressions=$root_dir/scripts/tsan.supp"

"$root_dir/scripts/install-deps.sh"
"$root_dir/scripts/build.sh" test
"$root_dir/scripts/build.sh" tsan
junit="$root_dir/build/test/ctest-results.xml"
tsan_junit="$root_dir/build/tsan/ctest-results.xml"
rm -f "$junit" "$tsan_junit"
status=0
"$root_dir/scripts/services.sh" run -- bash -c '
  status=0
  ctest --test-dir "$1/build/test" --output-on-failure -j "$2" --timeout 600 \
    --output-junit "$3" || status=$?
  TSAN_OPTIONS="$4" ctest --test-dir "$1/build/tsan" -R "$5" -E "$6" --output-on-failure -j "$2" \
    --timeout 600 --output-junit "$7" || status=$?
  exit "$status"' run-tests "$root_dir" "$(jobs_count)" "$junit" \
  "$tsan_options" "$tsan_regex" "$tsan_exclude" "$tsan_junit" || status=$?
python3 "$root_dir/scripts/test_summary.py" "$junit" "$tsan_junit" || true
exit "$status"
