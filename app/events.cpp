#include "app/events.hpp"

namespace vorla {

const char* pass_name(Pass pass) {
    switch (pass) {
        case Pass::write:
            return "write";
        case Pass::verify:
            return "verify";
        case Pass::read_back:
            return "read_back";
    }
    return "";
}

const char* pacing_cause_name(PacingCause cause) {
    switch (cause) {
        case PacingCause::identified:
            return "identified";
        case PacingCause::not_identified:
            return "not_identified";
        case PacingCause::forced:
            return "forced";
        case PacingCause::noise:
            return "noise";
    }
    return "";
}

const char* kept_file_state(bool existed) { return existed ? "was left as it was" : "was not written"; }

}  // namespace vorla
