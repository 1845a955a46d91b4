/* Reads one result with FreeTDS's db-lib: dbnextrow and dbdata of every
 * column, the values dropped. The time from sending the statement to the
 * last row goes to stdout as "<rows> <nanoseconds>".
 * Usage: tds_dblib_read host port user password sql */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <sybfront.h>
#include <sybdb.h>

/* Logs in, sends the given SQL as one batch and walks every row of every result, touching each
   column's data. Figures go to stdout and messages to stderr, so a calling program can parse the
   output. The exit status is 2 for a wrong argument count and 1 for a failure. */
static int on_error(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  (void)dbproc, (void)severity, (void)dberr, (void)oserr, (void)oserrstr;
  fprintf(stderr, "db-lib: %s\n", dberrstr ? dberrstr : "error");
  /* INT_CANCEL makes the db-lib call that failed return FAIL, which main then checks for. */
  return INT_CANCEL;
}

static int on_message(DBPROCESS* dbproc, DBINT number, int state, int severity, char* text, char* server,
                      char* procedure, int line) {
  (void)dbproc, (void)state, (void)server, (void)procedure, (void)line;
  /* Severities up to 10 are informational and do not mean that the statement failed. */
  if (severity > 10) fprintf(stderr, "server %d: %s\n", (int)number, text);
  return 0;
}

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: tds_dblib_read host port user password sql\n");
    return 2;
  }
  if (dbinit() == FAIL) return 1;
  /* Installed before dbopen, so login errors are reported too. */
  dberrhandle(on_error);
  dbmsghandle(on_message);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, argv[3]);
  DBSETLPWD(login, argv[4]);
  DBSETLAPP(login, "tds_dblib_read");
  DBSETLCHARSET(login, "UTF-8");
  dbsetlversion(login, DBVERSION_74);
  char server[300];
  snprintf(server, sizeof server, "%s:%s", argv[1], argv[2]);
  DBPROCESS* dbproc = dbopen(login, server);
  if (dbproc == NULL) return 1;
  /* Taken after dbopen, which keeps the login out of the time. */
  const double start = now_ns();
  if (dbcmd(dbproc, argv[5]) == FAIL || dbsqlexec(dbproc) == FAIL) return 1;
  unsigned long long rows = 0;
  unsigned long long sum = 0;
  RETCODE rc;
  while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return 1;
    /* Read again for each result, as their column counts may differ. */
    const int columns = dbnumcols(dbproc);
    while (dbnextrow(dbproc) != NO_MORE_ROWS) {
      for (int c = 1; c <= columns; ++c) {
        const BYTE* data = dbdata(dbproc, c);
        /* dbdata gives NULL for a null value, hence the test. The text "abc" adds 3 + 97 = 100. */
        sum += (unsigned long long)dbdatlen(dbproc, c) + (data ? data[0] : 0);
      }
      ++rows;
    }
  }
  const double elapsed = now_ns() - start;
  /* Printing the sum gives the column reads a visible use. */
  printf("%llu %.0f %llu\n", rows, elapsed, sum);
  dbclose(dbproc);
  dbexit();
  return 0;
}
