// Every caption of the three dialogs shows whole with whatever face the desktop offers.
// CTest runs this binary once per face and scale: ORVEL_FIT=FaceWithoutSpaces:factor makes
// the run see a fontconfig file that offers only that face, at that scale factor, and
// checks that the dialogs end up with it. ORVEL_FIT_SHOTS=DIR also saves a picture of each
// dialog there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <cmath>
#include <functional>

#include "ui/templates.h"
#include "ui_qt/dialog_form.h"
#include "ui_qt/main_window.h"

using namespace orvel::ui;

namespace {

QString& ExpectedFace() {
    static QString face;
    return face;
}

// The rectangle the style draws a caption in, and the caption's size in the control's font.
struct CaptionRoom {
    QRect room;
    QSize text;
};

CaptionRoom Measure(QWidget* w, ControlKind kind) {
    const QFontMetrics fm = w->fontMetrics();
    QStyle* style = w->style();
    switch (kind) {
        case ControlKind::Label: {
            auto* label = qobject_cast<QLabel*>(w);
            return {label->contentsRect(), fm.size(Qt::TextSingleLine, label->text())};
        }
        case ControlKind::PushButton: {
            auto* button = qobject_cast<QPushButton*>(w);
            QStyleOptionButton opt;
            opt.initFrom(button);
            opt.text = button->text();
            QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
            // The label must not touch the frame: keep the style's button margin clear.
            const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, &opt, button) / 2;
            room.adjust(margin, 0, -margin, 0);
            return {room, fm.size(Qt::TextShowMnemonic, opt.text)};
        }
        case ControlKind::RadioButton: {
            auto* radio = qobject_cast<QRadioButton*>(w);
            QStyleOptionButton opt;
            opt.initFrom(radio);
            opt.text = radio->text();
            return {style->subElementRect(QStyle::SE_RadioButtonContents, &opt, radio),
                    fm.size(Qt::TextShowMnemonic, opt.text)};
        }
        case ControlKind::GroupBox: {
            auto* group = qobject_cast<QGroupBox*>(w);
            QStyleOptionGroupBox opt;
            opt.initFrom(group);
            opt.text = group->title();
            opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
            opt.textAlignment = group->alignment();
            // Where the style puts the title on the frame's top edge; it must stay inside.
            // The title is drawn over the frame line, unclipped, so only its width counts.
            const QRect label =
                style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, group);
            return {label, QSize(fm.size(Qt::TextShowMnemonic, opt.text).width(), label.height())};
        }
        default:
            return {};
    }
}

// Walks the template and its widgets in step.
void ForEachCaption(const DialogTemplate& t, const DialogForm& form,
                    const std::function<void(const ControlSpec&, QWidget*)>& visit) {
    int unnamed = 0;
    for (const ControlSpec& c : t.controls) {
        QWidget* w = c.id == NO_ID ? form.Unnamed().value(unnamed++) : form.Control(c.id);
        ASSERT_NE(w, nullptr) << c.caption;
        const bool captioned = c.kind == ControlKind::Label || c.kind == ControlKind::PushButton ||
                               c.kind == ControlKind::RadioButton ||
                               c.kind == ControlKind::GroupBox;
        if (c.visible && captioned && *c.caption != '\0') {
            visit(c, w);
        }
    }
}

void ExpectEveryCaptionFits(const DialogTemplate& t, QDialog& dialog, const DialogForm& form) {
    SCOPED_TRACE(t.caption);
    if (!ExpectedFace().isEmpty()) {
        EXPECT_EQ(QFontInfo(dialog.font()).family().remove(QLatin1Char(' ')), ExpectedFace());
    }
    ForEachCaption(t, form, [](const ControlSpec& c, QWidget* w) {
        SCOPED_TRACE(c.caption);
        const CaptionRoom m = Measure(w, c.kind);
        EXPECT_GE(m.room.width(), m.text.width()) << "cut on the right";
        EXPECT_GE(m.room.height(), m.text.height()) << "cut at the bottom";
        EXPECT_TRUE(w->rect().contains(m.room)) << "drawn outside the control";
    });

    // One scale for the whole form: its shape is the template's, to rounding.
    const DialogUnits& u = form.units();
    const double natural = (t.cx * u.base_x / 4.0) / (t.cy * u.base_y / 8.0);
    const double shown = double(dialog.width()) / dialog.height();
    EXPECT_NEAR(shown / natural, 1.0, 0.02);
    ForEachCaption(t, form, [&](const ControlSpec& c, QWidget* w) {
        EXPECT_EQ(w->geometry(), QRect(u.X(c.x), u.Y(c.y), u.X(c.cx), u.Y(c.cy))) << c.caption;
    });

    if (const char* dir = std::getenv("ORVEL_FIT_SHOTS")) {
        const QString family = QFontInfo(dialog.font()).family().remove(QLatin1Char(' '));
        const QString name =
            QStringLiteral("%1/%2-%3x.png")
                .arg(QString::fromUtf8(dir))
                .arg(t.id)
                .arg(family + QLatin1Char('-') + QString::number(dialog.devicePixelRatioF()));
        QDir().mkpath(QString::fromUtf8(dir));
        dialog.grab().save(name);
    }
    std::printf("%s: %s base %dx%d, scale %.3f, %dx%d px\n", t.caption,
                qPrintable(QFontInfo(dialog.font()).family()), u.base_x, u.base_y, u.scale / 1000.0,
                dialog.width(), dialog.height());
}

}  // namespace

TEST(DialogFit, MainWindow) {
    COrvelUpdaterView view;
    ExpectEveryCaptionFits(MainDialogTemplate(), view, view.form());
}

TEST(DialogFit, MainWindowWithTheVersionGroup) {
    COrvelUpdaterView view(MainLayout::WithVersions);
    ExpectEveryCaptionFits(MainDialogTemplate(MainLayout::WithVersions), view, view.form());
}

TEST(DialogFit, AboutBox) {
    TemplateDialog dialog;
    DialogForm form(&dialog, AboutDialogTemplate());
    ExpectEveryCaptionFits(AboutDialogTemplate(), dialog, form);
}

TEST(DialogFit, ComPortSettings) {
    TemplateDialog dialog;
    DialogForm form(&dialog, ComSettingsTemplate());
    ExpectEveryCaptionFits(ComSettingsTemplate(), dialog, form);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (const char* fit = std::getenv("ORVEL_FIT")) {
        const QStringList parts = QString::fromUtf8(fit).split(QLatin1Char(':'));
        ExpectedFace() = parts.value(0);
        qputenv("FONTCONFIG_FILE",
                QStringLiteral(ORVEL_FIT_CONF_DIR "/fonts-%1.conf").arg(parts.value(0)).toUtf8());
        qputenv("QT_SCALE_FACTOR", parts.value(1, QStringLiteral("1")).toUtf8());
    }
    QApplication app(argc, argv);
    // The window's own style, as the program chooses it.
    QApplication::setStyle(QStringLiteral("Windows"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
