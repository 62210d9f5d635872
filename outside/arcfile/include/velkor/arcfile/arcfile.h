/* Arcfile: the suite's library of small "key value" files (correction
 * tables). One file is open at a time per process.
 *
 * File syntax: one entry per line, the key up to the first blank or tab, the
 * value after the blanks that follow, to the end of the line (trailing blanks
 * and a CR dropped). Empty lines and lines starting with ';' or '#' are
 * skipped; a later entry of a key replaces an earlier one. */
#ifndef VELKOR_ARCFILE_H
#define VELKOR_ARCFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ARCFILE_OK 0
#define ARCFILE_E_ARGUMENT 1
#define ARCFILE_E_OPEN 2
#define ARCFILE_E_NO_KEY 3
#define ARCFILE_E_NOT_OPEN 4

/* Remembers the installation folder; relative file names are taken from it. */
int32_t ArcfileInit(const char* folder);
/* Reads a file; replaces the one open before, also when it fails. */
int32_t ArcfileOpen(const char* path);
/* Copies the value of `key` into `buffer` (NUL-terminated, cut to size - 1
 * bytes). A key that is not stored leaves an empty text. */
int32_t ArcfileRead(const char* key, char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
