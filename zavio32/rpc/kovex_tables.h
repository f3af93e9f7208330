// Parameter tables of the eight procedures, shared by the client and server stubs.
#pragma once

#include "kovex_interface.h"

namespace kovex_tables {
extern const GUID kInterfaceUuid;
extern const trovix::rpc::ndr::ProcDesc kProcedures[KOVEX_PROCEDURE_COUNT];
}  // namespace kovex_tables
