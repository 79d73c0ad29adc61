// The references of the companion's idle cost: "gtk" shows an idle GTK
// window; "sleeper" runs a bare thread sleeping to 60 Hz deadlines. Each runs
// until killed.
#include <gtk/gtk.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sleeper") == 0) {
    std::thread([] {
      const std::int64_t step = 16'666'666;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::int64_t next = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + step;
      for (;;) {
        timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        next += step;
      }
    }).join();
    return 0;
  }
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 251, 251);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
