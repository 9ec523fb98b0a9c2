#include "platform/posix/key_decoder.h"

#include <iterator>

#include "platform/posix/cp437.h"
#include "platform/posix/pc_keyboard.h"

namespace posix {

namespace {

// ---- Bytes the terminal sends --------------------------------------------

constexpr uint8_t kNul = 0x00;  // Ctrl-Space, Ctrl-@
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kCarriageReturn = 0x0D;  // ENTER, with ICRNL off
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kDelete = 0x7F;  // what most terminals send for Backspace

constexpr bool is_final_byte(uint8_t byte) {
    return byte >= 0x40 && byte <= 0x7E;
}
constexpr bool is_continuation(uint8_t byte) {
    return byte >= 0x80 && byte <= 0xBF;
}

// ---- Modifiers --------------------------------------------------------------

// xterm's modifier parameter is 1 plus the Modifier bits; an empty
// parameter means none.
unsigned xterm_modifiers(uint16_t parameter) {
    return parameter == 0 ? 0u : (parameter - 1u) & (kShift | kAlt | kCtrl | kMeta);
}

// ---- Sequences --------------------------------------------------------------

// CSI n ~ (and rxvt's CSI n $, n ^, n @). 1 and 4 are tmux's and the Linux
// console's Home and End, 7 and 8 rxvt's. The Linux console and rxvt send
// Shift-F3 .. Shift-F10 as numbers of their own, and Shift-F1/F2 as F11/F12,
// which therefore mean F11/F12 here.
struct NumberKey {
    uint8_t number;
    Key key;
    uint8_t modifiers;
};

constexpr NumberKey kNumberKeys[] = {
    {1, kHome, 0},     {2, kInsert, 0},   {3, kDel, 0},       {4, kEnd, 0},      {5, kPageUp, 0},
    {6, kPageDown, 0}, {7, kHome, 0},     {8, kEnd, 0},       {11, kF1, 0},      {12, kF2, 0},
    {13, kF3, 0},      {14, kF4, 0},      {15, kF5, 0},       {17, kF6, 0},      {18, kF7, 0},
    {19, kF8, 0},      {20, kF9, 0},      {21, kF10, 0},      {23, kF11, 0},     {24, kF12, 0},
    {25, kF3, kShift}, {26, kF4, kShift}, {28, kF5, kShift},  {29, kF6, kShift}, {31, kF7, kShift},
    {32, kF8, kShift}, {33, kF9, kShift}, {34, kF10, kShift},
};

// CSI and SS3 sequences that end in a letter.
struct FinalKey {
    uint8_t final_byte;
    Key key;
    uint8_t modifiers;
};

// CSI A..D, H, F (xterm, VTE, tmux, the Linux console, rxvt), CSI E and
// CSI G (keypad 5 in xterm and the Linux console), CSI P..S (F1-F4 with a
// modifier), CSI Z (Shift-Tab) and rxvt's CSI a..d (Shift with an arrow).
constexpr FinalKey kCsiFinals[] = {
    {'A', kUp, 0},          {'B', kDown, 0},    {'C', kRight, 0},     {'D', kLeft, 0},
    {'H', kHome, 0},        {'F', kEnd, 0},     {'E', kCenter, 0},    {'G', kCenter, 0},
    {'P', kF1, 0},          {'Q', kF2, 0},      {'R', kF3, 0},        {'S', kF4, 0},
    {'Z', kTabKey, kShift}, {'a', kUp, kShift}, {'b', kDown, kShift}, {'c', kRight, kShift},
    {'d', kLeft, kShift},
};

// ESC O A..D, H, F, E (cursor keys in application mode), ESC O P..S (F1-F4)
// and rxvt's ESC O a..d (Ctrl with an arrow).
constexpr FinalKey kSs3Finals[] = {
    {'A', kUp, 0},       {'B', kDown, 0},      {'C', kRight, 0},    {'D', kLeft, 0},
    {'H', kHome, 0},     {'F', kEnd, 0},       {'E', kCenter, 0},   {'P', kF1, 0},
    {'Q', kF2, 0},       {'R', kF3, 0},        {'S', kF4, 0},       {'a', kUp, kCtrl},
    {'b', kDown, kCtrl}, {'c', kRight, kCtrl}, {'d', kLeft, kCtrl},
};

// The keypad in application mode sends ESC O and a letter for keys that
// type characters: ESC O M is its ENTER, ESC O X its =, and ESC O j .. y
// the characters below.
constexpr uint8_t kKeypadEnterFinal = 'M';
constexpr uint8_t kKeypadEqualsFinal = 'X';
constexpr uint8_t kKeypadFirstFinal = 'j';
constexpr char kKeypadCharacters[] = "*+,-./0123456789";

const FinalKey* find_final(const FinalKey* table, size_t count, uint8_t final_byte) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].final_byte == final_byte) {
            return &table[i];
        }
    }
    return nullptr;
}

const NumberKey* find_number(uint16_t number) {
    for (const NumberKey& entry : kNumberKeys) {
        if (entry.number == number) {
            return &entry;
        }
    }
    return nullptr;
}

constexpr uint16_t kMaxParameter = 9999;

}  // namespace

// ---- Feeding and settling -----------------------------------------------------

void KeyDecoder::feed(uint8_t byte, uint64_t now_ms) {
    timeout(now_ms);
    step(byte);
    last_ms_ = now_ms;
}

uint64_t KeyDecoder::deadline() const {
    if (state_ == State::kGround) {
        return kNoDeadline;
    }
    // A clock this close to its end never comes; keep the answer a deadline.
    if (last_ms_ >= kNoDeadline - kEscapeWaitMs) {
        return kNoDeadline - 1;
    }
    return last_ms_ + kEscapeWaitMs;
}

void KeyDecoder::timeout(uint64_t now_ms) {
    if (state_ != State::kGround && now_ms >= deadline()) {
        settle();
    }
}

void KeyDecoder::settle() {
    switch (state_) {
        case State::kEscape:
            // A lone ESC, or two of them.
            push(kEscape);
            if (alt_) {
                push(kEscape);
            }
            break;
        case State::kCsi:
        case State::kSs3:
            // ESC [ or ESC O and nothing more was Alt with [ or O; a longer
            // sequence that stopped short is dropped.
            if (empty_) {
                abandon_introducer();
            }
            break;
        case State::kUtf8:
            if (!utf8_drop_) {
                push(kPlaceholder);
            }
            break;
        case State::kLinuxFn:
        case State::kBadUtf8:
        case State::kGround:
            break;
    }
    state_ = State::kGround;
    alt_ = false;
}

bool KeyDecoder::pop(uint8_t& key) {
    if (count_ == 0) {
        return false;
    }
    key = queue_[head_];
    head_ = (head_ + 1) % kQueueSize;
    --count_;
    return true;
}

void KeyDecoder::clear() {
    head_ = 0;
    count_ = 0;
    state_ = State::kGround;
    alt_ = false;
}

void KeyDecoder::push(uint8_t key) {
    if (count_ < kQueueSize) {
        queue_[(head_ + count_) % kQueueSize] = key;
        ++count_;
    }
}

void KeyDecoder::push_scan(uint8_t scan) {
    if (scan != 0 && count_ + 2 <= kQueueSize) {
        push(0);
        push(scan);
    }
}

// ---- The states -------------------------------------------------------------

// Each state either consumes the byte or hands it back after returning to
// the ground state, which consumes every byte.
void KeyDecoder::step(uint8_t byte) {
    bool consumed = false;
    switch (state_) {
        case State::kEscape:
            consumed = step_escape(byte);
            break;
        case State::kCsi:
        case State::kSs3:
            consumed = step_sequence(byte);
            break;
        case State::kLinuxFn:
            consumed = step_linux_fn(byte);
            break;
        case State::kUtf8:
        case State::kBadUtf8:
            consumed = step_utf8(byte);
            break;
        case State::kGround:
            break;
    }
    if (consumed) {
        return;
    }
    state_ = State::kGround;
    if (byte == kEscape) {
        state_ = State::kEscape;
        alt_ = false;
    } else if (byte >= 0x80) {
        start_utf8(byte, false);
    } else if (byte == kNul) {
        push_scan(kCtrlSpaceScan);
    } else if (byte == kDelete) {
        push(kBackspaceCharacter);
    } else {
        push(byte);
    }
}

bool KeyDecoder::step_escape(uint8_t byte) {
    if (byte == kEscape) {
        // ESC ESC may still open rxvt's Alt with a sequence; of three ESCs
        // the first is a key of its own.
        if (alt_) {
            push(kEscape);
        }
        alt_ = true;
        return true;
    }
    if (byte == '[') {
        start_sequence(State::kCsi);
        return true;
    }
    if (byte == 'O') {
        start_sequence(State::kSs3);
        return true;
    }
    // ESC ESC and a key: the ESC key, then Alt with the key.
    if (alt_) {
        push(kEscape);
        alt_ = false;
    }
    state_ = State::kGround;
    if (byte >= 0x80) {
        // Alt with a character beyond ASCII: the PC has no such key, but the
        // character is consumed whole.
        start_utf8(byte, true);
    } else {
        alt_key(byte);
    }
    return true;
}

void KeyDecoder::alt_key(uint8_t byte) {
    if (byte == ' ') {
        push(' ');  // the PC gives Alt+Space as the space character
    } else if (byte == kCarriageReturn) {
        push_scan(pc_scan(kEnterKey, kAlt));
    } else if (byte == kDelete || byte == kBackspace) {
        push_scan(pc_scan(kBackspaceKey, kAlt));
    } else if (byte == kTab) {
        push_scan(pc_scan(kTabKey, kAlt));
    } else {
        push_scan(alt_character_scan(byte));  // nothing for other control bytes
    }
}

void KeyDecoder::start_sequence(State state) {
    state_ = state;
    empty_ = true;
    unknown_ = false;
    param_count_ = 0;
    for (uint16_t& param : params_) {
        param = 0;
    }
}

// The introducer alone turned out to be Alt with [ or O.
void KeyDecoder::abandon_introducer() {
    const uint8_t introducer = state_ == State::kCsi ? '[' : 'O';
    if (alt_) {
        push(kEscape);
    }
    alt_ = false;
    state_ = State::kGround;
    alt_key(introducer);
}

bool KeyDecoder::step_sequence(uint8_t byte) {
    const bool csi = state_ == State::kCsi;
    if (csi && empty_ && byte == '[') {
        state_ = State::kLinuxFn;
        return true;
    }
    if (byte >= '0' && byte <= '9') {
        if (param_count_ == 0) {
            param_count_ = 1;
        }
        uint16_t& param = params_[param_count_ - 1];
        const unsigned next = param * 10u + (byte - '0');
        param = next > kMaxParameter ? kMaxParameter : static_cast<uint16_t>(next);
        empty_ = false;
        return true;
    }
    if (byte == ';') {
        if (param_count_ == 0) {
            param_count_ = 1;
        }
        if (param_count_ == kMaxParams) {
            unknown_ = true;
        } else {
            ++param_count_;
        }
        empty_ = false;
        return true;
    }
    if (csi && byte == '$') {
        // rxvt ends Shift with a ~ key in $, which ECMA-48 would call an
        // intermediate byte; no key sends $ as one.
        state_ = State::kGround;
        dispatch_csi(byte);
        alt_ = false;
        return true;
    }
    if (csi && byte >= 0x20 && byte <= 0x3F) {
        // Sub-parameters, private markers and intermediate bytes: a valid
        // sequence, but none a key sends here.
        unknown_ = true;
        empty_ = false;
        return true;
    }
    if (is_final_byte(byte)) {
        state_ = State::kGround;
        if (csi) {
            dispatch_csi(byte);
        } else {
            dispatch_ss3(byte);
        }
        alt_ = false;
        return true;
    }
    // A control byte, a non-ASCII byte, or a byte SS3 does not take: the
    // sequence was cut short. The byte starts afresh.
    if (empty_) {
        abandon_introducer();
    }
    state_ = State::kGround;
    alt_ = false;
    return false;
}

void KeyDecoder::dispatch_csi(uint8_t final_byte) {
    if (unknown_) {
        return;
    }
    unsigned modifiers = alt_ ? kAlt : 0;
    if (final_byte == '~' || final_byte == '$' || final_byte == '^' || final_byte == '@') {
        if (param_count_ == 0 || param_count_ > 2 || (final_byte != '~' && param_count_ == 2)) {
            return;
        }
        if (param_count_ == 2) {
            modifiers |= xterm_modifiers(params_[1]);  // xterm's CSI n ; m ~
        }
        if (final_byte == '$') {
            modifiers |= kShift;
        } else if (final_byte == '^') {
            modifiers |= kCtrl;
        } else if (final_byte == '@') {
            modifiers |= kCtrl | kShift;
        }
        const NumberKey* entry = find_number(params_[0]);
        if (entry != nullptr) {
            push_scan(pc_scan(entry->key, modifiers | entry->modifiers));
        }
        return;
    }
    // Letters come bare or as xterm's CSI 1 ; m X.
    if (param_count_ > 2 || (param_count_ >= 1 && params_[0] > 1)) {
        return;
    }
    if (param_count_ == 2) {
        modifiers |= xterm_modifiers(params_[1]);
    }
    const FinalKey* entry = find_final(kCsiFinals, std::size(kCsiFinals), final_byte);
    if (entry != nullptr) {
        push_scan(pc_scan(entry->key, modifiers | entry->modifiers));
    }
}

void KeyDecoder::dispatch_ss3(uint8_t final_byte) {
    if (unknown_) {
        return;
    }
    if (final_byte == kKeypadEnterFinal) {
        push(kCarriageReturn);
        return;
    }
    if (final_byte == kKeypadEqualsFinal) {
        push('=');
        return;
    }
    const unsigned keypad = final_byte - kKeypadFirstFinal;
    if (final_byte >= kKeypadFirstFinal && keypad < sizeof(kKeypadCharacters) - 1) {
        push(static_cast<uint8_t>(kKeypadCharacters[keypad]));
        return;
    }
    // Older xterms put the modifier between O and the letter: ESC O 5 P.
    unsigned modifiers = alt_ ? kAlt : 0;
    if (param_count_ > 0) {
        modifiers |= xterm_modifiers(params_[param_count_ - 1]);
    }
    const FinalKey* entry = find_final(kSs3Finals, std::size(kSs3Finals), final_byte);
    if (entry != nullptr) {
        push_scan(pc_scan(entry->key, modifiers | entry->modifiers));
    }
}

bool KeyDecoder::step_linux_fn(uint8_t byte) {
    const unsigned modifiers = alt_ ? kAlt : 0;
    alt_ = false;
    state_ = State::kGround;
    if (byte >= 'A' && byte <= 'E') {
        push_scan(pc_scan(static_cast<Key>(kF1 + (byte - 'A')), modifiers));
        return true;
    }
    // Any other printable byte ends an unknown sequence; anything else cuts
    // it short and starts afresh.
    return byte >= 0x20 && byte <= 0x7E;
}

// ---- UTF-8 ------------------------------------------------------------------

// Opens a character at its first byte. The ranges for the second byte rule
// out overlong forms, surrogates and code points past U+10FFFF. A byte that
// cannot open a character gives one placeholder, and the continuation bytes
// after it are swallowed, so that a run of garbage is one key.
void KeyDecoder::start_utf8(uint8_t lead, bool drop) {
    utf8_drop_ = drop;
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        utf8_needed_ = 1;
        code_point_ = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        utf8_needed_ = 2;
        code_point_ = lead & 0x0Fu;
        if (lead == 0xE0) {
            utf8_low_ = 0xA0;
        } else if (lead == 0xED) {
            utf8_high_ = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        utf8_needed_ = 3;
        code_point_ = lead & 0x07u;
        if (lead == 0xF0) {
            utf8_low_ = 0x90;
        } else if (lead == 0xF4) {
            utf8_high_ = 0x8F;
        }
    } else {
        if (!drop) {
            push(kPlaceholder);
        }
        state_ = State::kBadUtf8;
        return;
    }
    state_ = State::kUtf8;
}

bool KeyDecoder::step_utf8(uint8_t byte) {
    if (state_ == State::kBadUtf8) {
        if (is_continuation(byte)) {
            return true;
        }
        state_ = State::kGround;
        return false;
    }
    if (byte >= utf8_low_ && byte <= utf8_high_) {
        code_point_ = (code_point_ << 6) | (byte & 0x3Fu);
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_needed_ == 0) {
            state_ = State::kGround;
            if (!utf8_drop_) {
                const uint8_t character = cp437_from_unicode(code_point_);
                push(character != 0 ? character : kPlaceholder);
            }
        }
        return true;
    }
    // The character breaks off: one placeholder for it.
    if (!utf8_drop_) {
        push(kPlaceholder);
    }
    if (is_continuation(byte)) {
        state_ = State::kBadUtf8;
        return true;
    }
    state_ = State::kGround;
    return false;
}

}  // namespace posix
