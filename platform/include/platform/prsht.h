/* Property sheet pages, as device installation's wizard uses them. */
#ifndef TROVIX_PLATFORM_PRSHT_H
#define TROVIX_PLATFORM_PRSHT_H

#include <platform/setupapi.h>
#include <platform/wintypes.h>

/* Wizard pages. There are no windows here: the new-device wizard (Windows before
   6.0) delivers a page's notices to its dialog procedure with a null window,
   and SetWindowLongPtrA(null, DWLP_MSGRESULT, value) answers the notice being
   delivered on this thread (-1 to PSN_SETACTIVE skips the page). */
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef struct _PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  LPCSTR pszTemplate; /* a dialog resource number */
  DLGPROC pfnDlgProc;
  LPARAM lParam;
} PROPSHEETPAGEA, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;
#define MAKEINTRESOURCEA(number) ((LPCSTR)(ULONG_PTR)(WORD)(number))
#define PSP_DEFAULT 0x00000000
TROVIX_PLATFORM_API HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page);
TROVIX_PLATFORM_API BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
#define WM_DESTROY 0x0002
#define WM_NOTIFY 0x004E
#define WM_INITDIALOG 0x0110
typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;
#define PSN_SETACTIVE ((UINT)(0U - 200U))
#define DWLP_MSGRESULT 0
TROVIX_PLATFORM_API LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
#endif
