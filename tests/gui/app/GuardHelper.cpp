// Takes the single-instance guard in the folder given as its argument and says on standard output
// what it became: "holder" (then "activated" for each later start), "handed over" (it exits 0) or
// "unguarded". A holder runs until it is killed.
#include "Tallyport/app/InstanceGuard.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    tallyport::app::InstanceGuard guard(argv[1]);
    auto say = [](const char* line) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    };
    switch (guard.acquire([&say] { say("activated"); })) {
        case tallyport::app::InstanceGuard::Role::handedOver: say("handed over"); return 0;
        case tallyport::app::InstanceGuard::Role::unguarded: say("unguarded"); return 3;
        case tallyport::app::InstanceGuard::Role::holder: say("holder"); break;
    }
    return QCoreApplication::exec();
}
