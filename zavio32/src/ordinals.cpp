// The exports' ordinals, which callers that bind by number rely on; the
// platform finds an export's name here.
#include <zavio32.h>

#include <platform/export_ordinals.h>

extern "C" ZAVAPI const TROVIX_EXPORT_ORDINAL TrovixExportOrdinals[] = {
    {1, "ZavBufferGet"},          {2, "ZavBufferGetEx"},        {3, "ZavBufferPut"},
    {4, "ZavCharGetA"},           {5, "ZavCharPutA"},           {6, "ZavCommandDownloadA"},
    {7, "ZavComPipeCreateA"},     {8, "ZavComPipeDeleteA"},     {9, "ZavConfigA"},
    {10, "ZavConfigParamsClear"}, {11, "ZavConfigParamSetA"},   {12, "ZavConfigRedirectA"},
    {13, "ZavHandleClose"},       {14, "ZavHandleOpenA"},       {15, "ZavHandleOpenReadWriteA"},
    {16, "ZavHandleQueryA"},      {17, "ZavInputAvail"},        {18, "ZavInputFlush"},
    {19, "ZavInputFlushEx"},      {20, "ZavInt16Get"},          {21, "ZavInt16Put"},
    {22, "ZavInt32Get"},          {23, "ZavInt32Put"},          {24, "ZavLastErrorTextGetA"},
    {25, "ZavLinePutA"},          {26, "ZavOutputSpace"},       {27, "ZavStringFormatA"},
    {28, "ZavStringGetA"},        {29, "ZavStringPutA"},        {30, "ZavBufferPutEx"},
    {31, "ZavLineGetA"},          {32, "ZavOutputEmpty"},       {33, "ZavPipeDiskLogA"},
    {34, "ZavPipeDiskFeedA"},     {35, "ZavStructPrepare"},     {36, "ZavHandleConfigA"},
    {37, "ZavHandleQueryInt32A"}, {38, "ZavHandleQueryInt64A"}, {39, "ZavModuleInstallA"},
    {40, "ZavModuleUninstallA"},  {41, "ZavModuleLoadA"},       {42, "ZavModuleUnloadA"},
    {43, "ZavReinitialize"},      {44, "ZavReset"},             {45, "ZavBufferPeek"},
    {46, "ZavServerControlA"},    {47, "ZavConfigSubstA"},      {48, "ZavDoModuleInstallA"},
    {49, "ZavDoModuleUninstallA"}, {50, "DosZavHandleClose"},   {51, "DosZavHandleOpen"},
    {52, "DosSendDriverMessage"}, {53, "ServerResourceImport"}, {54, "TLSErrBufIndexGet"},
    {0, nullptr},
};
