/*
 * Holds the constant tables that tell the NDR code how to marshal the interface. A procedure has
 * one ParamDesc row per argument, in argument order; a row's second value is the index of the row
 * that carries its size, or -1 when it needs none. Proc pairs such an array with its length and
 * result kind, and kProcedures gathers the results by procedure number.
 */
#include "kovex_tables.h"

#include <cstddef>

namespace kovex_tables {

using trovix::rpc::ndr::Param;
using trovix::rpc::ndr::ParamDesc;
using trovix::rpc::ndr::ProcDesc;
using trovix::rpc::ndr::Result;

// Both structs must match in size and in the offsets of size, length and data, so that memory of
// one reads correctly as the other; moving a field stops the build.
static_assert(sizeof(TKovexRequestArg) == sizeof(trovix::rpc::ndr::VaryingBuffer));
static_assert(offsetof(TKovexRequestArg, size) == offsetof(trovix::rpc::ndr::VaryingBuffer, size));
static_assert(offsetof(TKovexRequestArg, length) == offsetof(trovix::rpc::ndr::VaryingBuffer, length));
static_assert(offsetof(TKovexRequestArg, data) == offsetof(trovix::rpc::ndr::VaryingBuffer, data));

const GUID kInterfaceUuid = {0xbed216b0, 0x5fe7, 0x11cf, {0xa6, 0x0b, 0x00, 0x00, 0xc0, 0x98, 0xd9, 0x5c}};

namespace {

const ParamDesc kOpenDriver[] = {
    {Param::kBinding, -1}, {Param::kInt32In, -1}, {Param::kStringIn, -1}, {Param::kInt32In, -1},
    {Param::kInt32Out, -1}};
const ParamDesc kCloseDriver[] = {{Param::kContextInOut, -1}};
// The input bytes take their count from row 2, the output bytes from row 4, which carries capacity
// in and length out.
const ParamDesc kSendDriverMessage[] = {
    {Param::kContextIn, -1}, {Param::kInt32In, -1},    {Param::kInt32In, -1},
    {Param::kBytesIn, 2},    {Param::kInt32InOut, -1}, {Param::kBytesOut, 4}};
const ParamDesc kBufferGetEx[] = {
    {Param::kContextIn, -1}, {Param::kInt32In, -1}, {Param::kBytesIn, 1}, {Param::kInt32InOut, -1},
    {Param::kBytesOutInPlace, 3}};
const ParamDesc kBufferPutEx[] = {
    {Param::kContextIn, -1}, {Param::kInt32In, -1}, {Param::kBytesIn, 1}, {Param::kInt32InOut, -1},
    {Param::kBytesIn, 3},    {Param::kInt32InOut, -1}};
const ParamDesc kSysCalls[] = {
    {Param::kBinding, -1}, {Param::kInt32In, -1},  {Param::kInt32In, -1},    {Param::kInt32In, -1},
    {Param::kInt32In, -1}, {Param::kBytesIn, 4},   {Param::kInt32Out, -1},   {Param::kInt32InOut, -1},
    {Param::kBytesOut, 7}};
const ParamDesc kSendDriverMessageEx[] = {
    {Param::kContextIn, -1}, {Param::kInt32In, -1},    {Param::kInt32In, -1},  {Param::kBytesIn, 2},
    {Param::kInt32InOut, -1}, {Param::kBytesOut, 4},   {Param::kInt32InOut, -1}, {Param::kBytesOut, 6},
    {Param::kInt32Out, -1},  {Param::kAllocatedOut, 8}};
const ParamDesc kRequestDispatch[] = {
    {Param::kContextIn, -1}, {Param::kInt32In, -1},  {Param::kInt32In, -1},
    {Param::kVaryingArray, 2}, {Param::kInt32Out, -1}, {Param::kAllocatedOut, 4}};

// N is deduced from the array, so the count follows the rows; the cast limits a procedure to 255.
template <size_t N>
constexpr ProcDesc Proc(const ParamDesc (&params)[N], Result result) {
  return {params, static_cast<uint8_t>(N), result};
}

}  // namespace

// The position is the procedure number: kSysCalls stands at index 5, so reordering entries changes
// what a call means.
const ProcDesc kProcedures[KOVEX_PROCEDURE_COUNT] = {
    Proc(kOpenDriver, Result::kContext),   Proc(kCloseDriver, Result::kInt32),
    Proc(kSendDriverMessage, Result::kInt32), Proc(kBufferGetEx, Result::kInt32),
    Proc(kBufferPutEx, Result::kInt32),    Proc(kSysCalls, Result::kInt32),
    Proc(kSendDriverMessageEx, Result::kInt32), Proc(kRequestDispatch, Result::kInt32),
};

}  // namespace kovex_tables
