/* Cellpool: the suite's memory-cell library. A program holds one cell, keyed
 * by its process id, while a host watches its memory; the program releases the
 * cell when the host stops watching or when it ends. Cells live in the user's
 * runtime directory, so any process of the user can see and release them. */
#ifndef CELLPOOL_CELLPOOL_H
#define CELLPOOL_CELLPOOL_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CP_OK = 0,
    CP_NO_CELL = 1,     /* the process held no cell */
    CP_BAD_ID = -1,     /* process id below 1 */
    CP_NO_RUNTIME = -2, /* the runtime directory cannot be used */
    CP_IO_ERROR = -3,
};

/* Takes a cell for the process; taking it again keeps the one cell. */
int CP_AllocCell(int processId);

/* Releases the process's cell. */
int CP_FreeCell(int processId);

/* 1 when the process holds a cell, 0 when not, negative on an error. */
int CP_HasCell(int processId);

#ifdef __cplusplus
}
#endif

#endif
