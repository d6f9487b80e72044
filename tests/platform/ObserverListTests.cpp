#include "platform/ObserverList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An observer may remove itself, or add another, while it is told: the notification in progress
// tells exactly those registered when it began, and the next one tells the list as it is then.
TEST(ObserverList, ChangesDuringANotificationApplyFromTheNextOne) {
    platform::ObserverList<> list;
    std::vector<std::string> told;
    platform::ObserverList<>::Id once = 0;
    once = list.add([&] {
        told.push_back("once");
        list.remove(once);
        list.add([&] { told.push_back("added"); });
    });
    list.add([&] { told.push_back("always"); });

    list.notify();
    EXPECT_EQ(told, (std::vector<std::string>{"once", "always"}));
    told.clear();
    list.notify();
    EXPECT_EQ(told, (std::vector<std::string>{"always", "added"}));
}

TEST(ObserverList, EachObserverGetsTheValuesAndIdsAreNeverReused) {
    platform::ObserverList<int, std::string> list;
    std::vector<std::string> told;
    const auto first = list.add([&](int n, const std::string& s) { told.push_back(s + std::to_string(n)); });
    list.remove(first);
    const auto second = list.add([&](int n, const std::string& s) { told.push_back(s + std::to_string(n * 2)); });
    EXPECT_NE(first, second);
    list.remove(first);  // an id already removed removes nothing else
    list.notify(21, "x");
    EXPECT_EQ(told, (std::vector<std::string>{"x42"}));
}

}  // namespace
