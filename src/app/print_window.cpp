// Printing a saved deck. Its print page is served only to the program's own
// windows (they alone send the offline server's key), so the browser would be
// refused it: the page opens in a print window of ours, which prints it once
// its scripts have laid the pages out and closes when the print has ended.

#include "app/app.hpp"

#include "os/log.hpp"
#include "web/config.hpp"

namespace vuro::app {

bool App::print_in_window(std::string_view label, std::string_view link) {
  if (!desktop_.has_window(label)) return false;
  auto page_text = desktop_.url(label);
  if (!page_text) return false;
  auto page = url::Url::parse(*page_text);
  auto target = url::Url::parse(link);
  if (!page || !target || !shell::prints_in_window(*page, *target, keyed_origin_)) return false;
  open_print_window(target->href());
  return true;
}

void App::open_print_window(const std::string& url) {
  const auto label = desktop::kPrintLabel;
  if (desktop_.has_window(label)) {
    // One print at a time: the one on screen is finished or cancelled first.
    return bring_forward(label);
  }
  if (auto built = desktop_.create_window(print_window_options(url)); !built) {
    log::deck("could not open the print window: " + built.message());
  }
}

desktop::WindowOptions App::print_window_options(std::string url) {
  auto w = window_options(std::string(desktop::kPrintLabel), std::move(url));
  w.title = std::string(web::kProductName) + " \u2014 print";
  set_window_size(w, {web::kVuroWidth, web::kVuroHeight, web::kVuroMinWidth, web::kVuroMinHeight});
  w.restore_state = false;
  w.on_page_load = [this, judge = std::move(w.on_page_load)](const std::string& l, const std::string& u,
                                                              desktop::LoadEvent e) {
    judge(l, u, e);
    if (e == desktop::LoadEvent::Finished) print_when_settled();
  };
  w.on_event = [this](const std::string& l, desktop::WindowEvent e) {
    if (e != desktop::WindowEvent::Destroyed) return;
    window_home_.forget(l);
    ++print_loads_;  // a settle still running finds nothing to print
    printing_ = false;
  };
  return w;
}

void App::print_when_settled() {
  const unsigned load = ++print_loads_;
  (void)tasks_->after(PRINT_SETTLE, [gate = gate_, this, load] { gate->post([this, load] { print_now(load); }); });
}

void App::print_now(unsigned load) {
  if (load != print_loads_ || printing_ || !desktop_.has_window(desktop::kPrintLabel)) return;
  printing_ = true;
  // The print may end after the App has gone (the job outlives the window): through the gate.
  desktop_.print(desktop::kPrintLabel, [gate = gate_, this](Result<desktop::PrintEnd> end) {
    gate->post([this, end = std::move(end)] { print_ended(end); });
  });
}

void App::print_ended(const Result<desktop::PrintEnd>& end) {
  if (!end) log::deck("could not print the deck: " + end.error().log_text());
  printing_ = false;
  desktop_.close(desktop::kPrintLabel);
}

}  // namespace vuro::app
