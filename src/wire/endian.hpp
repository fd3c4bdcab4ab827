// Converting the decoded payload of a big-endian standard record to little-endian, in place.
#pragma once

#include "bytes/bytes.hpp"
#include "schema/dict.hpp"
#include "wire/record_header.hpp"

namespace brevla {

// Swaps the event index, event headers, structure headers and the data of every bank it can
// interpret (known schemas, the trailer bank, composite rows); anything else keeps its stored
// order. Never fails: conversion stops at the first event that does not fit the payload.
void normalize_be_payload(MutableBytes payload, const RecordHeader& header, const Dict* dictionary);

}  // namespace brevla
