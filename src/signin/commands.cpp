/*
 * Connects the sign-in to the command table and routes the program's own links. command_rows
 * returns three rows whose handlers reach the running program only through the Services pointer.
 * The desktop_sign_in row hands back work that does the actual start. handle_deep_links asks
 * decide_link what each link means, then logs it, completes the waiting sign-in, or opens a
 * window. on_link_payload is the entry point for links that arrive as a JSON payload.
 */
#include "signin/commands.hpp"

#include <utility>

#include "os/log.hpp"
#include "signin/deep_link.hpp"
#include "signin/signin.hpp"

namespace vuro::signin {

std::vector<ipc::Row> command_rows(Services& services) {
  using ipc::Runs;
  Services* s = &services;
  return {
      {.name = "desktop_sign_in",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [s](const ipc::Call&, ipc::Reply&) -> ipc::Work {
         // The work captures its own shared pointers to the sign-in and the quitting flag instead
         // of going through s, so it does not depend on the Services object when it runs.
         return [sign_in = s->sign_in(), quitting = s->quitting()](ipc::Reply& reply) {
           auto started = sign_in->start();
           // Once quitting is set, nothing is sent back, neither the answer nor an error.
           if (quitting->load()) return;
           if (!started) return reply.error(started.message());
           reply.json(std::move(*started));
         };
       }},
      {.name = "desktop_sign_in_cancel",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Inline,
       .handler = [s](const ipc::Call&, ipc::Reply& reply) {
         s->sign_in()->cancel();
         reply.json("null");
       }},
      {.name = "desktop_sign_in_reopen",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Inline,
       .handler = [s](const ipc::Call&, ipc::Reply& reply) {
         if (auto reopened = s->sign_in()->reopen(); !reopened) return reply.error(reopened.message());
         reply.json("null");
       }},
  };
}

void show_main_and_load(Services& services, const std::string& url) {
  services.show_main();
  auto& desktop = services.desktop();
  if (desktop.has_window(desktop::kMainLabel)) desktop.navigate(desktop::kMainLabel, url);
}

void handle_deep_links(Services& services, const std::vector<url::Url>& links) {
  for (const url::Url& link : links) {
    LinkAction action = decide_link(link, services.hosts());
    switch (action.kind) {
      case LinkAction::Kind::Refuse:
        log::deck(refusal_line(link));
        break;
      case LinkAction::Kind::Auth:
        // The main window is brought forward before completing, whether or not the code turns out
        // to match.
        services.show_main();
        // complete() takes the attempt only when the code still matches, so a poll
        // that got there first leaves nothing to complete twice.
        if (!services.sign_in()->complete(action.code)) {
          log::deck("a sign-in deep link for a code this app is not waiting on \u2014 ignored");
        }
        break;
      case LinkAction::Kind::Open:
        // The deck-URL test decides between the deck window and loading the address in the main
        // window.
        if (web::is_vuro_url(*action.target, services.hosts(), services.local_ports())) {
          services.open_vuro_window(*action.target);
        } else {
          show_main_and_load(services, action.target->href());
        }
        break;
    }
  }
}

void on_link_payload(Services& services, std::string_view payload) {
  if (auto links = parse_link_payload(payload)) handle_deep_links(services, *links);
}

}  // namespace vuro::signin
