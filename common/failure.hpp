#pragma once
// What went wrong when a run cannot go on: a kind and the facts it needs,
// never finished text. Each face words it its own way (the console's lines
// are app/console_text.*); the kind's name is what scripts match.
#include <cstdint>
#include <string>
#include <vector>

namespace vorla {

// Why the system refused a port, as far as it tells.
// no_single_adapter: a port number, on a system whose ports have none, where
// not exactly one USB serial adapter is there to take for it.
enum class OpenFailure { unknown, not_found, held, not_serial, no_permission, no_single_adapter };

// What a failure is about: the command line's options, the user's files,
// the serial port, the board, an interrupt, the page's own server.
enum class Subject { option, file, port, board, interrupt, page };

// Each kind with its subject and the fields it fills (see Failure).
#define VORLA_FAILURE_KINDS(X)                                                                                        \
    X(unknown_boot_option, option)                 /* option */                                                       \
    X(read_back_without_file, option)              /* option */                                                       \
    X(rate_not_a_number, option)                   /* option */                                                       \
    X(reset_wait_out_of_range, option)             /* option, limit */                                                \
    X(serve_port_not_a_number, option)             /* option, limit */                                                \
    X(option_after_file, option)                   /* option, file */                                                 \
    X(port_not_glued, option)                      /* option: -c or -p */                                             \
    X(two_jobs, option)                            /* option, text: the other job's option */                         \
    X(page_takes_no_argument, option)              /* option: a file name or a job's option */                        \
    X(file_not_opened, file)                       /* file */                                                         \
    X(file_not_read, file)                         /* file */                                                         \
    X(not_a_hex_file, file)                        /* file */                                                         \
    X(hex_end_record_missing, file)                /* file */                                                         \
    X(hex_record_length, file)                     /* file, line, text */                                             \
    X(hex_record_checksum, file)                   /* file, line, text */                                             \
    X(hex_text_before_record, file)                /* file, line, text */                                             \
    X(hex_text_after_record, file)                 /* file, line, text */                                             \
    X(hex_record_after_end, file)                  /* file, line, text */                                             \
    X(hex_control_byte, file)                      /* file, line, text */                                             \
    X(hex_not_hex_digit, file)                     /* file, line, text */                                             \
    X(file_is_a_device, file)                      /* file */                                                         \
    X(hex_no_data, file)                           /* file */                                                         \
    X(reset_vector_not_rjmp, file)                 /* word */                                                         \
    X(reset_vector_erased, file)                   /* */                                                              \
    X(application_too_big, file)                   /* address */                                                      \
    X(half_reset_jump, file)                       /* address: the one byte of the word the file gives */             \
    X(hex_data_beyond_flash, file)                 /* file, text: the first address, in hex */                        \
    X(file_not_created, file)                      /* file */                                                         \
    X(file_not_written, file)                      /* file */                                                         \
    X(port_not_opened, port)                       /* port, reason */                                                 \
    X(port_lost, port)                             /* port; file, partial, existed when a read-back kept its pages */ \
    X(rate_refused, port)                          /* port, rate */                                                   \
    X(no_answer, board)                            /* frames */                                                       \
    X(page_not_answered, board)                    /* address */                                                      \
    X(went_quiet, board)                           /* frames, written; file, partial, existed as port_lost */         \
    X(not_the_bootloader_at_write, board)          /* bytes: what came back for a write */                            \
    X(not_the_bootloader_at_start, board)          /* bytes: the run command's reply */                               \
    X(not_the_bootloader_at_verify, board)         /* bytes: page 0's first word, in a run that wrote nothing */      \
    X(start_not_answered, board)                   /* */                                                              \
    X(start_without_application, board)            /* */                                                              \
    X(interrupted_before_writing, interrupt)       /* address */                                                      \
    X(interrupted_while_writing, interrupt)        /* address */                                                      \
    X(interrupted_while_reading, interrupt)        /* address, file, existed */                                       \
    X(interrupted_reading_before_write, interrupt) /* address */                                                      \
    X(interrupted_while_verifying, interrupt)      /* address */                                                      \
    X(interrupted_before_reading, interrupt)       /* address, file, existed */                                       \
    X(interrupted_while_loading, interrupt)        /* file */                                                         \
    X(interrupted_before_first_page, interrupt)    /* */                                                              \
    X(interrupted_before_starting, interrupt)      /* */                                                              \
    X(interrupted_while_starting, interrupt)       /* */                                                              \
    X(page_folder_not_created, page)               /* file */                                                         \
    X(page_not_served, page)                       /* port, text (the system's reason) */                             \
    X(page_not_built, page)                        /* */                                                              \
    X(json_not_built, option)                      /* */                                                              \
    X(json_with_page, option)                      /* option */

enum class FailureKind {
#define VORLA_FAILURE_ENUM(name, subject) name,
    VORLA_FAILURE_KINDS(VORLA_FAILURE_ENUM)
#undef VORLA_FAILURE_ENUM
};

struct Failure {
    FailureKind kind{};
    std::string file{};                 // a file of the user's (or the page's folder)
    int line = 0;                       // the file's line, from 1
    std::string text{};                 // that line as it can be shown (escaped, cut), or the system's words
    std::string port{};                 // the port as the user named it
    int rate = 0;                       // in Bd
    std::string option{};               // the argument as it was given
    int limit = 0;                      // the highest value the option takes
    int address = 0;                    // a page's or a byte's address
    std::uint16_t word = 0;             // the application's first word
    int frames = 0;                     // frames that went unanswered
    bool written = false;               // pages had been sent to be written
    std::vector<std::uint8_t> bytes{};  // what the board sent
    OpenFailure reason = OpenFailure::unknown;
    std::string partial{};  // where a read-back's pages went instead of `file`
    bool existed = false;   // whether `file` was there before the run
};

// The kind's name, as the JSON face gives it ("hex_record_checksum").
const char* kind_name(FailureKind kind);
Subject subject_of(FailureKind kind);
const char* subject_name(Subject subject);
const char* reason_name(OpenFailure reason);

}  // namespace vorla
