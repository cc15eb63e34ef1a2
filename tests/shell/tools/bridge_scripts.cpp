// bridge_scripts WHAT [ARGUMENTS]: writes one of the page bridge's scripts to standard output,
// for the relay test, which runs them outside the engine.
//   core                     the page API's core script (the page's side of the relay)
//   relay                    the relay
//   answer TOKEN ID OK JSON  the window's answer script for one call: OK is true or false, JSON
//                            the answer's value
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "mg/shell/app_context.hpp"
#include "page_message.hpp"
#include "page_scripts.hpp"

int main(int argc, char** argv) {
  using namespace mg::shell;
  std::string_view what = argc > 1 ? argv[1] : "";
  std::string out;
  if (what == "core" && argc == 2) {
    out = page_api_scripts().at(0);
  } else if (what == "relay" && argc == 2) {
    out = page_relay_script();
  } else if (what == "answer" && argc == 6) {
    AnswerAddress to{argv[2], 0};
    std::string_view id = argv[3];
    std::from_chars(id.data(), id.data() + id.size(), to.call);
    out = answer_script(to, std::string_view(argv[4]) == "true", boost::json::parse(argv[5]));
  } else {
    std::fputs("usage: bridge_scripts core | relay | answer TOKEN ID OK JSON\n", stderr);
    return 2;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
