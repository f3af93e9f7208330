/* The public header compiles as C and its records have their 64-bit sizes. */
#include <zavio32.h>

#include <stddef.h>
#include <stdio.h>

_Static_assert(sizeof(TZavHandleQueryA) == 28, "query record");
_Static_assert(sizeof(TZavBufferGetEx) == 28, "read record");
_Static_assert(sizeof(TZavBufferPutEx) == 24, "write record");
_Static_assert(sizeof(TZavBufferPeek) == 56, "peek record");
_Static_assert(offsetof(TZavBufferPeek, pvBuffer) == 28, "peek buffer");
_Static_assert(sizeof(TZavCommandDownloadA) == 40, "download record");
_Static_assert(sizeof(TZavPipeDiskLogA) == 104, "log record");
_Static_assert(sizeof(TZavPipeDiskFeedA) == 100, "feed record");

int main(void) {
  TZavHandleQueryA query;
  query.pszKey = "x";
  query.iResultFormat = 9;
  if (ZavStructPrepare(&query, sizeof query) != &query || query.iStructSize != 28 || query.pszKey != NULL ||
      query.iResultFormat != 0) {
    puts("prepare failed");
    return 1;
  }
  puts("ok");
  return 0;
}
