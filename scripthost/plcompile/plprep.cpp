// Preparation of a script's text for the engine (plprep.h): reserved words,
// templates, object references, the declaration scan and the prologue.
#include "scripthost/plcompile/plprep.h"

#include <strings.h>

#include <cstring>

#include "graphics/grcheckfile.h"
#include "graphics/grutil.h"
#include "scripthost/host/plhost.h"
#include "scripthost/pltext/pltext.h"

namespace {

// The engine's keywords and built-in names, then the names that the
// system's extension and the prologue define. Sorted in place on first use.
const char* g_reserved[PL_RESERVED_COUNT] = {
    "ABS",
    "ACCESS",
    "ACTIVATECONTROL",
    "ALIAS",
    "AND",
    "ANSWERBOX",
    "ANY",
    "APPACTIVATE",
    "APPCLOSE",
    "APPEND",
    "APPFILENAME",
    "APPFIND",
    "APPGETACTIVE",
    "APPGETPOSITION",
    "APPGETSTATE",
    "APPHIDE",
    "APPLIST",
    "APPMAXIMIZE",
    "APPMINIMIZE",
    "APPMOVE",
    "APPRESTORE",
    "APPSETSTATE",
    "APPSHOW",
    "APPSIZE",
    "APPTYPE",
    "ARRAYDIMS",
    "ARRAYSORT",
    "AS",
    "ASC",
    "ASKBOX",
    "ASKPASSWORD",
    "ATN",
    "BASE",
    "BASIC",
    "BEEP",
    "BEGIN",
    "BINARY",
    "BOOLEAN",
    "BUTTONENABLED",
    "BUTTONEXISTS",
    "BYREF",
    "BYVAL",
    "CALL",
    "CANCELBUTTON",
    "CASE",
    "CBOOL",
    "CCUR",
    "CDATE",
    "CDBL",
    "CDECL",
    "CHDIR",
    "CHDRIVE",
    "CHECKBOX",
    "CHECKBOXENABLED",
    "CHECKBOXEXISTS",
    "CHOOSE",
    "CHR",
    "CINT",
    "CLIPBOARD",
    "CLNG",
    "CLOSE",
    "COMBOBOX",
    "COMBOBOXENABLED",
    "COMBOBOXEXISTS",
    "COMMAND",
    "COMPARE",
    "CONST",
    "COS",
    "CREATEOBJECT",
    "CSNG",
    "CSTR",
    "CSTRINGS",
    "CURDIR",
    "CURRENCY",
    "CVAR",
    "CVDATE",
    "CVERR",
    "DATE",
    "DATEADD",
    "DATEDIFF",
    "DATEPART",
    "DATESERIAL",
    "DATEVALUE",
    "DAY",
    "DDB",
    "DDEEXECUTE",
    "DDEINITIATE",
    "DDEPOKE",
    "DDEREQUEST",
    "DDESEND",
    "DDETERMINATE",
    "DDETERMINATEALL",
    "DDETIMEOUT",
    "DECLARE",
    "DEFBOOL",
    "DEFCUR",
    "DEFDATE",
    "DEFDBL",
    "DEFINT",
    "DEFLNG",
    "DEFOBJ",
    "DEFSNG",
    "DEFSTR",
    "DEFVAR",
    "DESKTOP",
    "DIALOG",
    "DIM",
    "DIR",
    "DISKDRIVES",
    "DISKFREE",
    "DLGCONTROLID",
    "DLGENABLE",
    "DLGFOCUS",
    "DLGLISTBOXARRAY",
    "DLGPROC",
    "DLGSETPICTURE",
    "DLGTEXT",
    "DLGVALUE",
    "DLGVISIBLE",
    "DO",
    "DOEVENTS",
    "DOKEYS",
    "DOUBLE",
    "DROPLISTBOX",
    "EBABORT",
    "EBABORTRETRYIGNORE",
    "EBAPPLICATIONMODAL",
    "EBARCHIVE",
    "EBBOLD",
    "EBBOLDITALIC",
    "EBBOOLEAN",
    "EBCANCEL",
    "EBCRITICAL",
    "EBCURRENCY",
    "EBDATAOBJECT",
    "EBDATE",
    "EBDEFAULTBUTTON1",
    "EBDEFAULTBUTTON2",
    "EBDEFAULTBUTTON3",
    "EBDIRECTORY",
    "EBDOS",
    "EBDOS16",
    "EBDOS32",
    "EBDOUBLE",
    "EBEMPTY",
    "EBEXCLAMATION",
    "EBHIDDEN",
    "EBIGNORE",
    "EBINFORMATION",
    "EBINTEGER",
    "EBITALIC",
    "EBLANDSCAPE",
    "EBLEFTBUTTON",
    "EBLONG",
    "EBMAXIMIZED",
    "EBMINIMIZED",
    "EBNO",
    "EBNONE",
    "EBNORMAL",
    "EBNULL",
    "EBOBJECT",
    "EBOK",
    "EBOKCANCEL",
    "EBOKONLY",
    "EBPORTRAIT",
    "EBQUESTION",
    "EBREADONLY",
    "EBREGULAR",
    "EBRESTORED",
    "EBRETRY",
    "EBRETRYCANCEL",
    "EBRIGHTBUTTON",
    "EBSINGLE",
    "EBSTRING",
    "EBSYSTEM",
    "EBSYSTEMMODAL",
    "EBVARIANT",
    "EBVOLUME",
    "EBWINDOWS",
    "EBYES",
    "EBYESNO",
    "EBYESNOCANCEL",
    "EDITENABLED",
    "EDITEXISTS",
    "ELSE",
    "ELSEIF",
    "EMPTY",
    "END",
    "ENVIRON",
    "EOF",
    "EQV",
    "ERASE",
    "ERL",
    "ERR",
    "ERROR",
    "EXIT",
    "EXP",
    "EXPLICIT",
    "FALSE",
    "FILEATTR",
    "FILECOPY",
    "FILEDATETIME",
    "FILEDIRS",
    "FILEEXISTS",
    "FILELEN",
    "FILELIST",
    "FILEPARSE",
    "FILETYPE",
    "FIX",
    "FOR",
    "FORMAT",
    "FREEFILE",
    "FUNCTION",
    "FV",
    "GET",
    "GETATTR",
    "GETCHECKBOX",
    "GETCOMBOBOXITEM",
    "GETCOMBOBOXITEMCOUNT",
    "GETEDITTEXT",
    "GETLISTBOXITEM",
    "GETLISTBOXITEMCOUNT",
    "GETOBJECT",
    "GETOPTION",
    "GLOBAL",
    "GOSUB",
    "GOTO",
    "GROUPBOX",
    "HEX",
    "HLINE",
    "HOUR",
    "HPAGE",
    "HSCROLL",
    "HWND",
    "IF",
    "IIF",
    "IMP",
    "INLINE",
    "INPUT",
    "INPUTBOX",
    "INSTR",
    "INT",
    "INTEGER",
    "IPMT",
    "IRR",
    "IS",
    "ISDATE",
    "ISEMPTY",
    "ISERROR",
    "ISMISSING",
    "ISNULL",
    "ISNUMERIC",
    "ISOBJECT",
    "ITEM",
    "ITEMCOUNT",
    "KILL",
    "LBOUND",
    "LCASE",
    "LEFT",
    "LEN",
    "LET",
    "LIB",
    "LIKE",
    "LINE",
    "LINECOUNT",
    "LISTBOX",
    "LISTBOXENABLED",
    "LISTBOXEXISTS",
    "LOC",
    "LOCK",
    "LOF",
    "LOG",
    "LONG",
    "LOOP",
    "LSET",
    "LTRIM",
    "MACID",
    "MACSCRIPT",
    "MAIN",
    "MCI",
    "MENU",
    "MENUITEMCHECKED",
    "MENUITEMENABLED",
    "MENUITEMEXISTS",
    "MID",
    "MINUTE",
    "MIRR",
    "MKDIR",
    "MOD",
    "MONTH",
    "MSGBOX",
    "MSGCLOSE",
    "MSGOPEN",
    "MSGSETTEXT",
    "MSGSETTHERMOMETER",
    "NAME",
    "NET",
    "NEW",
    "NEXT",
    "NOT",
    "NOTHING",
    "NOW",
    "NPER",
    "NPV",
    "NULL",
    "OBJECT",
    "OCT",
    "OFF",
    "OKBUTTON",
    "ON",
    "OPEN",
    "OPENFILENAME",
    "OPTION",
    "OPTIONAL",
    "OPTIONBUTTON",
    "OPTIONENABLED",
    "OPTIONEXISTS",
    "OPTIONGROUP",
    "OR",
    "OUTPUT",
    "PARAMARRAY",
    "PASCAL",
    "PI",
    "PICTURE",
    "PICTUREBUTTON",
    "PMT",
    "POPUPMENU",
    "PPMT",
    "PRESERVE",
    "PRINT",
    "PRINTERGETORIENTATION",
    "PRINTERSETORIENTATION",
    "PRINTFILE",
    "PRIVATE",
    "PUBLIC",
    "PUSHBUTTON",
    "PUT",
    "PV",
    "QUEEMPTY",
    "QUEFLUSH",
    "QUEKEYDN",
    "QUEKEYS",
    "QUEKEYUP",
    "QUEMOUSECLICK",
    "QUEMOUSEDBLCLK",
    "QUEMOUSEDBLDN",
    "QUEMOUSEDN",
    "QUEMOUSEMOVE",
    "QUEMOUSEMOVEBATCH",
    "QUEMOUSEUP",
    "QUESETRELATIVEWINDOW",
    "RANDOM",
    "RANDOMIZE",
    "RATE",
    "READ",
    "READINI",
    "READINISECTION",
    "REDIM",
    "REM",
    "RESET",
    "RESUME",
    "RETURN",
    "RIGHT",
    "RMDIR",
    "RND",
    "RSET",
    "RTRIM",
    "SAVEFILENAME",
    "SCREEN",
    "SECOND",
    "SEEK",
    "SELECT",
    "SELECTBOX",
    "SELECTBUTTON",
    "SELECTCOMBOBOXITEM",
    "SELECTLISTBOXITEM",
    "SENDKEYS",
    "SET",
    "SETATTR",
    "SETCHECKBOX",
    "SETEDITTEXT",
    "SETOPTION",
    "SGN",
    "SHARED",
    "SHELL",
    "SIN",
    "SINGLE",
    "SLEEP",
    "SLN",
    "SPACE",
    "SPC",
    "SQLBIND",
    "SQLCLOSE",
    "SQLERROR",
    "SQLEXECQUERY",
    "SQLGETSCHEMA",
    "SQLOPEN",
    "SQLREQUEST",
    "SQLRETRIEVE",
    "SQLRETRIEVETOFILE",
    "SQR",
    "STATIC",
    "STDCALL",
    "STEP",
    "STOP",
    "STR",
    "STRCOMP",
    "STRING",
    "SUB",
    "SWITCH",
    "SYD",
    "SYSTEM",
    "TAB",
    "TAN",
    "TEXT",
    "TEXTBOX",
    "THEN",
    "TIME",
    "TIMER",
    "TIMESERIAL",
    "TIMEVALUE",
    "TO",
    "TRIM",
    "TRUE",
    "TYPE",
    "UBOUND",
    "UCASE",
    "UNLOCK",
    "UNTIL",
    "VAL",
    "VARIANT",
    "VARTYPE",
    "VIEWPORTCLEAR",
    "VIEWPORTCLOSE",
    "VIEWPORTOPEN",
    "VLINE",
    "VPAGE",
    "VSCROLL",
    "WEEKDAY",
    "WEND",
    "WHILE",
    "WIDTH",
    "WINACTIVATE",
    "WINCLOSE",
    "WINFIND",
    "WINLIST",
    "WINMAXIMIZE",
    "WINMINIMIZE",
    "WINMOVE",
    "WINRESTORE",
    "WINSIZE",
    "WORD",
    "WORDCOUNT",
    "WRITE",
    "WRITEINI",
    "XOR",
    "YEAR",
    "PRIVATESPECIALSTARTUPXXXXXXXXXX",
    "QuenzaInitializeRTDBObjectVariableXXXXXXXXX",
    "QuenzaInitializeRTDBObjectArrayVariableXXXXXXXXX",
    "RTDBObject",
    "RTDBObjectArray",
    "RTDBObjectValue",
    "KX_UNDEFINED",
    "KX_DIGITAL",
    "KX_ANALOG",
    "KX_FLOAT",
    "KX_MESSAGE",
    "KX_LONGANA",
    "this",
    "GraphicObject",
    "KX_DRAWING",
    "KX_BOX",
    "KX_ELLIPSE",
    "KX_POLYGON",
    "KX_TEXT",
    "KX_COMPOSITE",
    "KX_LEGEND",
    "KX_LINE",
    "KX_PARABOLA",
    "KX_PAINT",
    "KX_BAR",
    "KX_SYMBOL",
    "KX_INPUT_TEXT",
    "KX_BUTTON",
    "KX_OUTPUT_TEXT",
    "KX_CHART",
    "KX_LEGEND",
    "KX_PEN",
    "KX_QUELTO",
    "RED",
    "ORANGE",
    "YELLOW",
    "GREEN",
    "CYAN",
    "BLUE",
    "MAGENTA",
    "PURPLE",
    "BLACK",
    "GREY",
    "SILVER",
    "WHITE",
    "drawing",
    "DrawingObject",
    "QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX",
    "window",
    "WindowObject",
    "QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX",
    "KXErrorOffset",
    "LockRTDB",
    "UnlockRTDB",
    "Critical",
    "EndCritical",
    "RedrawOff",
    "RedrawOn",
    "VBTrace",
};
static_assert(sizeof g_reserved / sizeof g_reserved[0] == PL_RESERVED_COUNT, "reserved word count");
// Set once pl_is_reserved has put g_reserved in order. Until then the table stands as written
// above, so a new word may be added at any place in it, provided PL_RESERVED_COUNT grows with it.
bool g_reserved_sorted = false;

// The sort hands over pointers to table slots, hence the double indirection. The order must be the
// one strcasecmp gives, because the binary search in pl_is_reserved compares with the same
// function and would miss words under another order.
int compare_words(const void* a, const void* b) {
  return strcasecmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// While this is null, resolve_object_refs passes the text through unchanged.
PlObjRefFactory g_objref_factory = nullptr;

// A name field of 16 characters that may lack its terminator.
GrString name_of(const char* field) { return GrString(field, static_cast<int>(strnlen(field, GR_NAME_LEN))); }

// The record is cleared first so that fields not set here, such as the column, do not keep values
// from an earlier error.
void set_error(TextRecord& error, int number, int line, const GrString& text) {
  error.clear();
  error.number1 = number;
  error.number2 = line;
  error.text = text;
}

// The message `key` filled with one text argument.
GrString message_with(const char* key, const char* arg) {
  MsgArg a = msg_arg(arg);
  return pl_fill_text(gro_msg(key), &a, 1);
}

int line_of(const GrString& text, int position) {
  int line = 1;
  for (int i = 0; i < position && i < text.length(); ++i)
    if (text[i] == '\n') line++;
  return line;
}

// Templates of a code text, each with its braces, in order of first use:
// a template is "{", identifier characters and "}"; other characters inside
// are dropped; comments are passed over, strings are not.
void collect_templates(const GrString& code, GrList& out) {
  // One pass with a single state. A template enters the list only at its closing brace, so one
  // that is still open when the text ends is left out.
  enum { CODE, TEMPLATE, LINE_COMMENT, BLOCK_COMMENT } state = CODE;
  GrString t;
  const char* s = code.c_str();
  int n = code.length();
  for (int i = 0; i < n; ++i) {
    char c = s[i];
    switch (state) {
      case CODE:
        if (c == '{') {
          t.assign_char('{');
          state = TEMPLATE;
        } else if (c == '\'') {
          state = LINE_COMMENT;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
          state = BLOCK_COMMENT;
          i++;
        }
        break;
      case TEMPLATE:
        if (c == '}') {
          t.append_char('}');
          // A template used several times is listed once, which means one look-up and one
          // replacement pass for all its uses.
          if (!out.contains_string(t)) out.append(new GrString(t));
          state = CODE;
        } else if (pl_is_ident_char(static_cast<unsigned char>(c), 0)) {
          t.append_char(c);
        }
        break;
      case LINE_COMMENT:
        // Only the line end leaves this state, so a brace or a block comment mark behind the
        // apostrophe has no effect.
        if (c == '\n') state = CODE;
        break;
      case BLOCK_COMMENT:
        if (c == '*' && i + 1 < n && s[i + 1] == '/') {
          state = CODE;
          i++;
        }
        break;
    }
  }
}

// A template's value from the template object: empty when unresolved. Names
// and values travel in 32-byte fields, so neither may pass 31 characters:
// a longer one leaves the template unresolved rather than cut.
GrString template_value(DrwObject* tvo, const GrString& templ) {
  GrString none;
  // The two braces do not count: "{PUMP}" has length 6 and a name of 4 characters, copied from
  // offset 1. The zeroed buffer supplies the terminator.
  int name_len = templ.length() - 2;
  if (tvo == nullptr || name_len > PL_TEMPLATE_MAX) return none;
  char name[PL_TEMPLATE_MAX + 1] = {0};
  memcpy(name, templ.c_str() + 1, static_cast<size_t>(name_len));
  // The look-up takes two requests. The first carries the name and answers in its status; a
  // negative status means there is no value. Otherwise that status is passed on in the second
  // request, which is given the buffer for the value.
  ObjAttrRequest req{2006, 0, reinterpret_cast<intptr_t>(name)};
  gobj_send(nullptr, tvo, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&req));
  if (req.status < 0) return none;
  char value[PL_TEMPLATE_MAX + 1] = {0};
  ObjAttrRequest get{2004, req.status, reinterpret_cast<intptr_t>(value)};
  gobj_send(nullptr, tvo, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&get));
  // The buffer starts zeroed, so its last byte is still zero after any text that fits with its
  // terminator. A nonzero byte there means the value is too long, and it must not be read as a
  // string.
  if (value[PL_TEMPLATE_MAX] != '\0') return none;
  return GrString::from_cstr(value);
}

// Carries the dictionary through the untyped context pointer of pl_scan_identifiers. The
// dictionary belongs to scan_declarations and has to outlive the scan.
struct DeclNames {
  GrDict* names;
};

// Called for the identifiers of the text. Only the part before the first dot can be a declared
// variable, so "Pump.Value" is stored as "Pump". An identifier that starts with a dot has no such
// part, and one with a backslash is passed over.
void collect_decl_name(void* context, const char* ident, int) {
  if (strchr(ident, '\\') != nullptr || ident[0] == '.') return;
  const char* dot = strchr(ident, '.');
  int n = dot ? static_cast<int>(dot - ident) : static_cast<int>(strlen(ident));
  GrDict* names = static_cast<DeclNames*>(context)->names;
  GrString name(ident, n);
  // The look-up keeps repeated names out, so scan_declarations asks about each name once and
  // declares it once. A second declaration of the same variable would not compile.
  if (names->lookup(name.c_str()) == nullptr) names->insert(new GrString(name));
}

// Builds the word at a 0-based word index from its bytes, lowest first, so the result depends
// neither on the machine's byte order nor on alignment. Index 1 reads bytes 4 to 7, and the bytes
// 01 02 00 00 give 513. The top byte is widened to unsigned before the shift, because a value of
// 128 or more would not fit a signed int.
int32_t info_word(const uint8_t* info, int index) {
  const uint8_t* p = info + 4 * index;
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Decides both the declared type and the initial value in pl_build_prologue; the two must agree
// for a tag, so both places ask here.
bool is_array_tag(const PlScriptTag& t) { return t.stored_type_word() >= 1; }

}  // namespace

// Case does not matter, so "THIS" matches the entry "this". A null word is not reserved. The first
// call with a word sorts the table, and the search relies on that order. A word listed twice does
// no harm, since one hit is enough.
int pl_is_reserved(const char* word) {
  if (word == nullptr) return 0;
  if (!g_reserved_sorted) {
    gr_qsort(g_reserved, PL_RESERVED_COUNT, sizeof g_reserved[0], compare_words);
    g_reserved_sorted = true;
  }
  // Both bounds are inclusive. Each miss moves one of them past the middle, so the range shrinks
  // every time and the loop ends with lo above hi when the word is absent.
  int lo = 0, hi = PL_RESERVED_COUNT - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcasecmp(word, g_reserved[mid]);
    if (c == 0) return 1;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

// Writes the expression that reaches an object from the drawing, one call for each level. An
// object VALVE inside a composite GROUP gives drawing.c("GROUP").c("VALVE"). A null object gives
// an empty text.
GrString pl_object_ref_text(const DrwObject* object) {
  GrString out;
  if (object == nullptr) return out;
  const DrwObject* chain[64];
  int n = 0;
  // The walk goes from the object up to its outermost parent, while the expression needs the
  // outermost first, so the names are collected here and written out backwards below.
  for (const DrwObject* o = object; o != nullptr && n < 64; o = o->parent) chain[n++] = o;
  out.assign_cstr("drawing");
  for (int i = n - 1; i >= 0; --i) out += GrString::from_cstr(".c(\"") + name_of(chain[i]->name) + "\")";
  return out;
}

// The earlier factory is returned so that a caller can put it back later.
PlObjRefFactory pl_set_objref_factory(PlObjRefFactory factory) {
  PlObjRefFactory previous = g_objref_factory;
  g_objref_factory = factory;
  return previous;
}

// Must match what pl_build_prologue writes. A drawing script has 9 fixed lines: the option, three
// declarations, the Sub line, three Set lines and End Sub. Each tag or object adds a declaration
// and a Set line. A library has only the option line, plus Sub and End Sub once something needs
// setting. Two tags and one object give 15 lines for a drawing and 9 for a library.
int pl_prologue_lines(int library, int tags, int objects) {
  int n = tags + objects;
  if (!library) return 9 + 2 * n;
  return 1 + 2 * n + (n > 0 ? 2 : 0);
}

// Puts the generated declarations and the start-up routine in front of the user's text. The count
// handed back in lines is what PlObject::compile subtracts from an engine error line, so it has to
// be exact. Either result pointer may be null.
void pl_build_prologue(int library, const PlScriptTagList& tags, const GrList& objects, const char* prefix,
                       const GrString& compile_text, GrString* complete, int* lines, DrwObject* plo) {
  GrString out;
  int count = 0;
  // Prologue text has to go through here, since the count rises by one per call. A piece with a
  // line end of its own would make every reported error line wrong.
  auto line = [&](const GrString& l) {
    out += l;
    out += '\n';
    count++;
  };
  auto tag_of = [](const GrListNode* n) { return static_cast<const PlScriptTag*>(n->item); };
  // The cast is unchecked: list A may hold nothing but PlDeclObject items whose object still
  // exists.
  auto object_of = [](const GrListNode* n) { return static_cast<const PlDeclObject*>(n->item)->object; };
  // Makes the engine refuse undeclared variables, which is why the names found by
  // scan_declarations need the declarations below.
  line(GrString::from_cstr("Option Explicit"));
  if (!library) {
    line(GrString::from_cstr("Private drawing as DrawingObject"));
    line(GrString::from_cstr("Private this as GraphicObject"));
    line(GrString::from_cstr("Private window as WindowObject"));
  }
  for (const GrListNode* n = tags.head; n; n = n->next)
    line("Public " + GrString::from_cstr(tag_of(n)->name()) +
         (is_array_tag(*tag_of(n)) ? " as RTDBObjectArray" : " as RTDBObject"));
  for (const GrListNode* n = objects.head; n; n = n->next)
    line("Private " + name_of(object_of(n)->name) + " as GraphicObject");
  // A library without tags and objects has nothing to set, so it gets no start-up routine at all.
  bool sub = !library || tags.count() > 0 || objects.count() > 0;
  // PlObject::compile passes routine_prefix() here, and has_startup_routine builds the entry it
  // looks for from the same prefix. If the prefix changes after a compile, the routine is no
  // longer found under the new name until the script is compiled again.
  if (sub) line("Sub " + GrString::from_cstr(prefix ? prefix : "") + "PRIVATESPECIALSTARTUPxxxxxxxxxx");
  if (!library) {
    line(GrString::from_cstr("   Set drawing = QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX"));
    // The script works on the composite that holds the PLO object, so "this" is the parent and not
    // the PLO object itself.
    line("   Set this = " + pl_object_ref_text(plo ? plo->parent : nullptr));
    line(GrString::from_cstr("   Set window = QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX"));
  }
  for (const GrListNode* n = tags.head; n; n = n->next)
    line("   Set " + GrString::from_cstr(tag_of(n)->name()) +
         (is_array_tag(*tag_of(n)) ? " = QuenzaInitializeRTDBObjectArrayVariableXXXXXXXXX"
                                   : " = QuenzaInitializeRTDBObjectVariableXXXXXXXXX"));
  // Gives lines such as Set VALVE = drawing.c("GROUP").c("VALVE"), one for each declaration
  // written above.
  for (const GrListNode* n = objects.head; n; n = n->next)
    line("   Set " + name_of(object_of(n)->name) + " = " + pl_object_ref_text(object_of(n)));
  if (sub) line(GrString::from_cstr("End Sub"));
  // Added directly and not through line(), because the user's lines must stay out of the count.
  out += compile_text;
  if (complete) complete->assign(out);
  if (lines) *lines = count;
}

// ---- passes over the script text record -----------------------------------

int PlScriptText::expand_templates(DrwObject* plo, TextRecord& error) {
  // Values are looked up for all templates before any text is replaced, so a failure leaves
  // compile_text as it was.
  GrList templates;
  collect_templates(code, templates);
  if (templates.count() == 0) {
    // Needed even with nothing to expand, because the later passes and the prologue read
    // compile_text and not code.
    compile_text = code;
    return 0;
  }
  DrwObject* tvo = gobj_template_root(plo);
  GrList substitutions;  // pairs: template text, value
  // Points into the templates list, which lives until the method returns.
  const GrString* unresolved = nullptr;
  for (GrListNode* n = templates.head; n && !unresolved; n = n->next) {
    const GrString& t = *static_cast<GrString*>(n->item);
    GrString value = template_value(tvo, t);
    // An empty value cannot be told from a missing one, so both stop the loop, and the first such
    // template is the one reported.
    if (value.is_empty()) {
      unresolved = &t;
      break;
    }
    substitutions.append(new GrString(t));
    substitutions.append(new GrString(value));
  }
  if (unresolved == nullptr) {
    compile_text = code;
    // The list alternates template and value, so the walk takes two nodes at a time. The template
    // text includes its braces, which therefore vanish with the replacement.
    for (GrListNode* n = substitutions.head; n && n->next; n = n->next->next)
      pl_replace_all(compile_text, static_cast<GrString*>(n->item)->c_str(),
                     static_cast<GrString*>(n->next->item)->c_str(), 0);
    return 0;
  }
  int at = code.find(unresolved->c_str());
  set_error(error, -2, line_of(code, at < 0 ? 0 : at), message_with("gro_erestplt", unresolved->c_str()));
  return -1;
}

int PlScriptText::resolve_object_refs(DrwDrawing* drawing, DrwObject* plo, TextRecord& error) {
  // Normally the output of expand_templates. The original code is used when that is empty.
  GrString source = compile_text.is_empty() ? code : compile_text;
  if (g_objref_factory == nullptr) {
    compile_text = source;
    return 0;
  }
  PlObjRefScan* scan = g_objref_factory(drawing, plo ? plo->parent : nullptr, source.c_str());
  if (scan == nullptr) gr_raise_nomem();
  GrString ident = plo ? name_of(plo->ident) : GrString();
  int result = 0;
  // next() moves to the following reference and gives its line, or 0 when there are no more. A
  // reference has to be resolved before it is replaced, and each of the two steps has its own
  // message. The first failure ends the loop.
  for (;;) {
    int line = scan->next();
    if (line == 0) break;
    const char* key = nullptr;
    if (!scan->resolve())
      key = "gro_HGONformat";
    else if (!scan->replace())
      key = "gro_HGONresolve";
    if (key) {
      set_error(error, -1, line, message_with(key, ident.c_str()));
      result = -1;
      break;
    }
  }
  // The rewritten text is taken only when every reference succeeded. The scan object is deleted
  // below in both cases, after its text has been read.
  if (result == 0) compile_text = scan->text();
  delete scan;
  return result;
}

// Sorts the names used in the text into tags (list B) and children of the script's parent (list
// A). The order of the tests matters: a reserved word is never declared, and a tag wins over a
// child with the same name. A name that is none of these is left for the script to declare itself.
void PlScriptText::scan_declarations(DrwObject* plo, PlScriptTagList& tags, GrList& objects) {
  tags.clear();
  objects.clear();
  // Names are gathered completely before any look-up, so a tag used in ten places costs one query.
  GrDict names;
  DeclNames ctx = {&names};
  pl_scan_identifiers(compile_text.c_str(), collect_decl_name, &ctx);
  OwnedPtr cur;
  for (GrObject* item = names.first(cur); item; item = names.next(cur)) {
    const char* name = static_cast<GrString*>(item)->c_str();
    if (pl_is_reserved(name)) continue;
    uint8_t info[PL_TAG_INFO_SIZE] = {0};
    // A nonzero result is a failed query, not an unknown name. It raises, and the guard in
    // PlObject::compile turns that into a failed compile. An unknown name shows as a zero first
    // word in the test below.
    if (pl_lookup_tag(name, info) != 0) gr_raise(-1, gro_msg("gro_edetrtdbobj"), name);
    if (info_word(info, 0) != 0) {
      PlScriptTag* t = new PlScriptTag(name);
      int32_t word = info_word(info, 1);
      // Only the low 16 bits of the word hold the type. For PL_WORD_UNKNOWN the tag keeps the type
      // it was constructed with.
      if (static_cast<int16_t>(word) != PL_WORD_UNKNOWN) t->set_type_word(static_cast<int16_t>(word));
      tags.append(t);
    } else if (plo && plo->parent) {
      // Without a parent there are no children to search, so only tags can be declared. A name
      // without a matching child is skipped without an error.
      if (DrwObject* child = gobj_find_child(plo->parent, name)) objects.append(new PlDeclObject(child));
    }
  }
}
