// The application menu rendered as the window's menu bar.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_shell.hpp"

namespace lumevra {

namespace {

// The data that an item's "activate" handler receives: the shell to act on and its own copy of the
// item, which stays valid after the MenuBar passed to set_menu_impl is gone.
struct ItemAction {
    GtkShell* shell;
    MenuItem item;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    action->shell->activate_menu_item(action->item);
}

// The connection's destroy notify frees the ItemAction when GTK disconnects the handler, as
// happens when a replaced menu bar is destroyed.
void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

// The usual desktop shortcuts for the standard items.
void add_accelerator(GtkWidget* widget, GtkAccelGroup* accel, StandardItem s) {
    guint key = 0;
    // Control is the modifier for every shortcut except Redo, which adds Shift: Undo is Ctrl+Z and
    // Redo is Ctrl+Shift+Z.
    auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK);
    switch (s) {
        case StandardItem::Quit: key = GDK_KEY_q; break;
        case StandardItem::Hide: key = GDK_KEY_h; break;
        case StandardItem::Undo: key = GDK_KEY_z; break;
        case StandardItem::Redo:
            key = GDK_KEY_z;
            mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
            break;
        case StandardItem::Cut: key = GDK_KEY_x; break;
        case StandardItem::Copy: key = GDK_KEY_c; break;
        case StandardItem::Paste: key = GDK_KEY_v; break;
        case StandardItem::SelectAll: key = GDK_KEY_a; break;
        case StandardItem::Minimize: key = GDK_KEY_m; break;
        case StandardItem::CloseWindow: key = GDK_KEY_w; break;
        // Standard items with no usual shortcut (About, Maximize, HideOthers, ShowAll) get none.
        default: return;
    }
    // Pressing the shortcut emits "activate", the same signal a click emits, so on_item_activate
    // runs either way; GTK_ACCEL_VISIBLE shows the keys beside the label.
    gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

}  // namespace

Status GtkShell::set_menu_impl(const MenuBar& menu) {
    // box_ exists only once the window has been created, so a menu set earlier fails.
    if (!window_ || !box_) return Error("the window does not exist");
    // A second call replaces the bar; destroying the old one disconnects its handlers and so frees
    // their ItemActions.
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    GtkAccelGroup* accel = gtk_accel_group_new();
    // The window holds its own reference to the group, so the unref after the loop drops only the
    // creation reference.
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
    menu_bar_ = gtk_menu_bar_new();
    for (const Submenu& sub : menu) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), accel);
        for (const MenuItem& item : sub.items) {
            // Separators get no name, shortcut or handler; every other item is wired to
            // activate_menu_item.
            GtkWidget* w = item.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                                   : gtk_menu_item_new_with_label(item.text.c_str());
            if (item.kind != MenuItem::Kind::Separator) {
                // A non-empty id becomes the widget's name; an empty one leaves the name GTK
                // gives.
                if (!item.id.empty()) gtk_widget_set_name(w, item.id.c_str());
                if (item.kind == MenuItem::Kind::Standard) add_accelerator(w, accel, item.standard);
                g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ItemAction{this, item},
                                      free_action, GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(items), w);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
    }
    g_object_unref(accel);
    // pack_start followed by a reorder to index 0 puts the bar first in the box, above whatever
    // the box already holds.
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    // show_all covers the bar and every item and submenu inside it.
    gtk_widget_show_all(menu_bar_);
    return {};
}

void GtkShell::activate_menu_item(const MenuItem& item) {
    // Custom items go to the application by their id. Standard items act here on the window or the
    // web view, and each one checks for it first, so a choice made after the window is gone does
    // nothing.
    if (item.kind == MenuItem::Kind::Custom) {
        menu_item_chosen(item.id);
        return;
    }
    // An editing command goes to the web view's content; with no view it is dropped.
    auto edit = [this](const char* command) {
        if (view_) webkit_web_view_execute_editing_command(view_, command);
    };
    switch (item.standard) {
        case StandardItem::About:
            // The nullptr ends GTK's property list, which here sets the program name and version
            // from the application context.
            gtk_show_about_dialog(window_ ? GTK_WINDOW(window_) : nullptr, "program-name",
                                  context().product_name.c_str(), "version", context().version_text.c_str(), nullptr);
            break;
        case StandardItem::Hide:
        case StandardItem::Minimize:
            if (window_) gtk_window_iconify(GTK_WINDOW(window_));
            break;
        case StandardItem::HideOthers:
        case StandardItem::ShowAll:
            // Other applications' windows are not ours to hide or show here.
            break;
        case StandardItem::Quit: request_exit(0); break;
        case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case StandardItem::Maximize:
            if (window_) {
                if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
                else gtk_window_maximize(GTK_WINDOW(window_));
            }
            break;
        case StandardItem::CloseWindow:
            // gtk_window_close acts like the user closing the window, so the delete-event handling
            // runs rather than an immediate destroy.
            if (window_) gtk_window_close(GTK_WINDOW(window_));
            break;
    }
}

}  // namespace lumevra
