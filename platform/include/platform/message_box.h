/* Where the platform's message boxes go: a windowed program shows them as its own. */
#ifndef TROVIX_PLATFORM_MESSAGE_BOX_H
#define TROVIX_PLATFORM_MESSAGE_BOX_H

#include <platform/wintypes.h>

/* Answers the button chosen, or 0 when it could not show a box (not on the window thread),
   which sends the text to standard error. */
typedef int (*TROVIX_MESSAGE_BOX_HANDLER)(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
TROVIX_PLATFORM_API void TrovixMessageBoxHandlerSet(TROVIX_MESSAGE_BOX_HANDLER handler);

#endif
