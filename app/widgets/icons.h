/*
 * Gives glyphs of the icon font names fixed at compile time, and gives those that stand for an
 * action a word for screen readers. The lookup compares code points, so a glyph written as a bare
 * number gets the same word as the constant of equal value. An icon added to the constants has no
 * word until it also gets a row in the table of actionName.
 */
#pragma once
// Pictograms of the kit (Material Icons code points). Screens may use any other code point of the
// same font through ui::IconGlyph{0x....}.
#include <QString>

#include "engine/ui/icon.h"

namespace tavix::icons {

using ui::IconGlyph;

// The compiler cannot check these values against the font: a wrong digit still builds and shows
// another glyph or none. Being inline, each constant is one object shared by all files that
// include the header.
inline constexpr IconGlyph close{0xe5cd};
inline constexpr IconGlyph check{0xe5ca};
inline constexpr IconGlyph arrowBack{0xe5c4};
inline constexpr IconGlyph arrowForward{0xe5c8};
inline constexpr IconGlyph chevronLeft{0xe5cb};
inline constexpr IconGlyph chevronRight{0xe5cc};
// Neither this nor visibilityOff has a row in actionName, so a button that switches between the
// two needs an accessible name set by its owner.
inline constexpr IconGlyph visibility{0xe8f4};
inline constexpr IconGlyph visibilityOff{0xe8f5};
inline constexpr IconGlyph columns{0xe8ec};
inline constexpr IconGlyph calendarCheck{0xe614};
inline constexpr IconGlyph bullseye{0xe8e1};
inline constexpr IconGlyph userCircle{0xe853};
inline constexpr IconGlyph person{0xe7fd};
inline constexpr IconGlyph building{0xe0af};
inline constexpr IconGlyph shieldHalf{0xe32a};
inline constexpr IconGlyph shield{0xe9e0};
inline constexpr IconGlyph add{0xe145};
inline constexpr IconGlyph remove{0xe15b};
inline constexpr IconGlyph deleteOutline{0xe92e};
inline constexpr IconGlyph edit{0xe3c9};
inline constexpr IconGlyph settings{0xe8b8};
inline constexpr IconGlyph refresh{0xe5d5};
// Unlike refresh, this one has no row in actionName, and a lookup gives an empty string.
inline constexpr IconGlyph sync{0xe627};
inline constexpr IconGlyph timer{0xe425};
inline constexpr IconGlyph lock{0xe897};
inline constexpr IconGlyph lockOpen{0xe898};
inline constexpr IconGlyph block{0xe14b};
inline constexpr IconGlyph apps{0xe5c3};
inline constexpr IconGlyph globe{0xe80b};
inline constexpr IconGlyph inbox{0xe156};
inline constexpr IconGlyph hourglass{0xe88b};
inline constexpr IconGlyph warning{0xe002};
inline constexpr IconGlyph errorOutline{0xe001};
inline constexpr IconGlyph info{0xe88f};
inline constexpr IconGlyph checkCircle{0xe86c};
inline constexpr IconGlyph cloudOff{0xe2c1};
inline constexpr IconGlyph bolt{0xea0b};
inline constexpr IconGlyph fire{0xef55};
inline constexpr IconGlyph trophy{0xea23};
inline constexpr IconGlyph barChart{0xe26b};
inline constexpr IconGlyph insights{0xf092};
inline constexpr IconGlyph schedule{0xe8b5};
inline constexpr IconGlyph calendar{0xe935};
inline constexpr IconGlyph pause{0xe034};
// Read out as "Start", not by the name of the constant; logout likewise reads as "Sign out".
inline constexpr IconGlyph play{0xe037};
inline constexpr IconGlyph stop{0xe047};
inline constexpr IconGlyph moreVert{0xe5d4};
inline constexpr IconGlyph search{0xe8b6};
inline constexpr IconGlyph history{0xe889};
inline constexpr IconGlyph groups{0xf233};
inline constexpr IconGlyph share{0xe80d};
inline constexpr IconGlyph logout{0xe9ba};
inline constexpr IconGlyph download{0xf090};
inline constexpr IconGlyph update{0xe923};
inline constexpr IconGlyph notifications{0xe7f4};
inline constexpr IconGlyph star{0xe838};
inline constexpr IconGlyph trendingUp{0xe8e5};
inline constexpr IconGlyph openInNew{0xe89e};
inline constexpr IconGlyph copy{0xe14d};
inline constexpr IconGlyph qrCode{0xef6b};
inline constexpr IconGlyph expandMore{0xe5cf};
inline constexpr IconGlyph expandLess{0xe5ce};
inline constexpr IconGlyph psychology{0xea4a};
inline constexpr IconGlyph selfImprovement{0xea78};

// What a button showing only this icon does, for a reader ("Close", "Back"); empty for icons that
// show a thing rather than an action.
inline QString actionName(IconGlyph icon) {
    struct Name {
        IconGlyph icon;
        const char* name;
    };
    // Built at compile time and shared by all calls. Two icons may carry the same word, as
    // arrowForward and chevronRight both do, but for a repeated icon only the first row would
    // count.
    static constexpr Name names[] = {
        {close, "Close"},
        {check, "Done"},
        {arrowBack, "Back"},
        {arrowForward, "Next"},
        {chevronLeft, "Previous"},
        {chevronRight, "Next"},
        {add, "Add"},
        {remove, "Remove"},
        {deleteOutline, "Delete"},
        {edit, "Edit"},
        {settings, "Settings"},
        {refresh, "Refresh"},
        {moreVert, "More options"},
        {search, "Search"},
        {share, "Share"},
        {copy, "Copy"},
        {logout, "Sign out"},
        {expandMore, "Show more"},
        {expandLess, "Show less"},
        {play, "Start"},
        {pause, "Pause"},
        {stop, "Stop"},
        {openInNew, "Open"},
        {history, "History"},
    };
    // A plain scan is enough for a table this short. The words must stay within Latin-1, since
    // fromLatin1 turns each byte into one character and would garble UTF-8 text.
    for (const Name& n : names)
        if (n.icon.codepoint == icon.codepoint) return QString::fromLatin1(n.name);
    // Callers can test the result with isEmpty() to see that the button needs a name from
    // elsewhere.
    return {};
}

}  // namespace tavix::icons
