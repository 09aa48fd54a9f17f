// kromet-check FILE [--write]: reads a document as the companion reads one
// (leniently) and prints its issues, one per line as code, line, column,
// severity and message; with --write, then the document's written form.
// Exit status: 0 without errors, 1 with errors, 2 when the file cannot be read.
#include "kromet/issues.hpp"
#include "kromet/parse.hpp"
#include "kromet/write.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string path;
  bool write = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--write") {
      write = true;
    } else if (path.empty()) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: kromet-check FILE [--write]\n";
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "kromet-check: cannot read " << path << "\n";
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const kromet::ReadResult result = kromet::parse_reply_document(text.str(), true);
  for (const kromet::DocIssue& issue : result.issues) {
    std::cout << kromet::issue_code(issue.kind) << " " << issue.pos.line << ":" << issue.pos.column << " "
              << kromet::severity_name(issue.severity) << " " << issue.message << "\n";
    if (issue.hint) std::cout << "  fix: " << *issue.hint << "\n";
  }
  if (write) std::cout << kromet::write_document(result.document);
  return kromet::count_severity(result.issues, kromet::IssueSeverity::Error) == 0 ? 0 : 1;
}
