// The menu bar in the real window: its four submenus, and the edit items
// (and their shortcuts) working on a field of the page.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

// Lists only direct children that are menu items, in order; an item with no label shows as "-".
// g_list_free frees the list, not the widgets.
std::vector<std::string> labels(GtkWidget* shell) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l; l = l->next)
        if (GTK_IS_MENU_ITEM(l->data)) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
            out.push_back(text ? text : "-");
        }
    g_list_free(children);
    return out;
}

// Searches one level down, in each top item's submenu. The first item whose label matches wins;
// the result is nullptr when none does.
GtkWidget* item_named(GtkWidget* bar, const std::string& text) {
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    GtkWidget* found = nullptr;
    for (GList* t = tops; t && !found; t = t->next) {
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
        GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
        for (GList* i = items; i && !found; i = i->next) {
            const char* label = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
            if (label && text == label) found = GTK_WIDGET(i->data);
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return found;
}

TEST(MenuWindow, BarHasTheFourSubmenusAndEditItemsReachTheField) {
    TempHome home;
    run_in_window([](GtkShell& shell) {
        GtkWidget* bar = shell.menu_bar();
        ASSERT_NE(bar, nullptr);
        // The order of the labels is part of the comparison.
        EXPECT_EQ(labels(bar), (std::vector<std::string>{"Lumevra", "应用", "编辑", "窗口"}));

        WebKitWebView* view = shell.web_view();
        // The field is focused with its value selected, so cut removes the whole value "hello".
        eval_page(view, "const f = document.createElement('input'); f.id = 't'; f.value = 'hello';"
                        "document.body.appendChild(f); f.focus(); f.select(); return true;");
        // The web view needs GTK focus so that the edit items act on the page's field.
        gtk_widget_grab_focus(GTK_WIDGET(view));
        // Cut through the menu item, then paste twice through the shortcut.
        gtk_menu_item_activate(GTK_MENU_ITEM(item_named(bar, "剪切")));
        ASSERT_TRUE(pump_until([&] { return eval_page(view, "return document.getElementById('t').value;") == "\"\""; },
                               5000));
        // Each Ctrl+V goes through the window's accelerator groups, as a keypress would; two
        // pastes of "hello" give "hellohello".
        for (int i = 0; i < 2; ++i)
            gtk_accel_groups_activate(G_OBJECT(shell.window()), GDK_KEY_v, GDK_CONTROL_MASK);
        EXPECT_TRUE(pump_until(
            [&] { return eval_page(view, "return document.getElementById('t').value;") == "\"hellohello\""; },
            5000))
            << eval_page(view, "return document.getElementById('t').value;");
        // The test expects a single undo to remove only the second paste, leaving "hello".
        gtk_menu_item_activate(GTK_MENU_ITEM(item_named(bar, "撤销")));
        EXPECT_TRUE(pump_until(
            [&] { return eval_page(view, "return document.getElementById('t').value;") == "\"hello\""; }, 5000))
            << eval_page(view, "return document.getElementById('t').value;");
    });
}

}  // namespace
}  // namespace lumevra::testing
