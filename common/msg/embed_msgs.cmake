# Writes a C++ file holding the English message files, so that a program
# still prints its texts when its installation has no message file.
#   cmake -DOUT=<file.cpp> -DFILES=<a.txt;b.txt> -P embed_msgs.cmake
set(body "// Made by common/msg/embed_msgs.cmake from home/msg/en: do not edit.\n")
string(APPEND body "#include \"common/msg/msgbuiltin.h\"\n\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(name ${f} NAME)
  string(TOLOWER ${name} name)
  file(READ ${f} hex HEX)
  file(SIZE ${f} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  string(APPEND body "const char k${i}[] = {${hex}0};\n")
  string(APPEND table "    {\"${name}\", k${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst MsgBuiltin kMsgBuiltin[] = {\n${table}    {nullptr, nullptr, 0},\n};\n")
file(WRITE ${OUT} "${body}")
