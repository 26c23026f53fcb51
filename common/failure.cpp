#include "common/failure.hpp"

namespace vorla {

namespace {

struct KindEntry {
    const char* name;
    Subject subject;
};

constexpr KindEntry KINDS[] = {
#define VORLA_FAILURE_ENTRY(name, subject) {#name, Subject::subject},
    VORLA_FAILURE_KINDS(VORLA_FAILURE_ENTRY)
#undef VORLA_FAILURE_ENTRY
};

}  // namespace

const char* kind_name(FailureKind kind) { return KINDS[static_cast<int>(kind)].name; }

Subject subject_of(FailureKind kind) { return KINDS[static_cast<int>(kind)].subject; }

const char* subject_name(Subject subject) {
    switch (subject) {
        case Subject::option:
            return "option";
        case Subject::file:
            return "file";
        case Subject::port:
            return "port";
        case Subject::board:
            return "board";
        case Subject::interrupt:
            return "interrupt";
        case Subject::page:
            return "page";
    }
    return "";
}

const char* reason_name(OpenFailure reason) {
    switch (reason) {
        case OpenFailure::not_found:
            return "not_found";
        case OpenFailure::held:
            return "held";
        case OpenFailure::not_serial:
            return "not_serial";
        case OpenFailure::no_permission:
            return "no_permission";
        case OpenFailure::no_single_adapter:
            return "no_single_adapter";
        case OpenFailure::unknown:
            break;
    }
    return "unknown";
}

}  // namespace vorla
