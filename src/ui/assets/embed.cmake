# Writes the dashboard's style sheet and script into a header as raw string constants (cmake -P).
file(READ ${CSS} css)
file(READ ${JS} js)
foreach(text css js)
  string(FIND "${${text}}" ")UI_ASSET\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} holds the raw-string delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "#pragma once\n// Generated from src/ui/assets/ at build time.\nnamespace tolvane::ui_assets {\n"
  "inline constexpr char kCss[] = R\"UI_ASSET(${css})UI_ASSET\";\n"
  "inline constexpr char kJs[] = R\"UI_ASSET(${js})UI_ASSET\";\n}  // namespace tolvane::ui_assets\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
