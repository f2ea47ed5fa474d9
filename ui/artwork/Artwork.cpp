// Draws the editor's artwork: the stage backdrop, the window background, the knob face, the emblem, the
// microphone and the ten singer figures. Run by the build; writes the image files into the folder it is given.
//
// Facts the editor relies on:
// - every figure shares one outline (the alpha of each figure comes from one mask), and a figure's feet rest at
//   96.4 % of the image height, where the stage places its foot point;
// - the microphone's stand rests at 96.4 % of its height and its head is centred 13 % from the top;
// - the knob's face fills 74 % of the image width, centred;
// - the backdrop's floor meets the back wall at 64.8 % of its height, the row the stage puts at its far edge.

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

using juce::Colour;
using juce::ColourGradient;
using juce::Graphics;
using juce::Image;
using juce::Path;

// Deterministic noise for textures, so every build draws the same pixels.
struct Noise {
    std::uint64_t state;
    explicit Noise(std::uint64_t seed) : state(seed ? seed : 0x9e3779b97f4a7c15ull) {}
    float next() {  // uniform in [-1, 1)
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t v = state * 0x2545f4914f6cdd1dull;
        return static_cast<float>((v >> 40) & 0xffffff) / 8388608.0f - 1.0f;
    }
};

Colour whiteA(int a) { return juce::Colours::white.withAlpha(static_cast<juce::uint8>(a)); }

bool save(const Image& image, const juce::File& file) {
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk()) return false;
    if (file.hasFileExtension("jpg")) {
        juce::JPEGImageFormat jpeg;
        jpeg.setQuality(0.86f);
        return jpeg.writeImageToStream(image, out);
    }
    juce::PNGImageFormat png;
    return png.writeImageToStream(image, out);
}

// Adds faint grain to an opaque image so smooth gradients do not band.
void grain(Image& image, float amount, std::uint64_t seed) {
    Noise n(seed);
    juce::Image::BitmapData px(image, juce::Image::BitmapData::readWrite);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x) {
            auto c = px.getPixelColour(x, y);
            const float d = amount * n.next();
            auto ch = [d](juce::uint8 v) { return static_cast<juce::uint8>(juce::jlimit(0.0f, 255.0f, v + d)); };
            px.setPixelColour(x, y, Colour(ch(c.getRed()), ch(c.getGreen()), ch(c.getBlue()), c.getAlpha()));
        }
}

// ---------------------------------------------------------------------------------------------------------------
// Singer figures: a hooded, robed singer holding a music folder, 248 by 448.

constexpr int kFigureW = 248, kFigureH = 448;
constexpr float kCx = kFigureW / 2.0f;
constexpr float kHem = 0.964f * kFigureH;  // where the feet stand

Path figureRobe() {
    Path robe;
    robe.startNewSubPath(kCx - 24, 108);
    robe.cubicTo(kCx - 52, 116, kCx - 68, 126, kCx - 72, 158);
    robe.cubicTo(kCx - 82, 250, kCx - 92, 350, kCx - 97, kHem - 6);
    robe.quadraticTo(kCx, kHem + 8, kCx + 97, kHem - 6);
    robe.cubicTo(kCx + 92, 350, kCx + 82, 250, kCx + 72, 158);
    robe.cubicTo(kCx + 68, 126, kCx + 52, 116, kCx + 24, 108);
    robe.closeSubPath();
    return robe;
}

// The hood, filled apart from the robe so that where they overlap the winding of one cannot cancel the other.
Path figureHood() {
    Path hood;
    hood.addEllipse(kCx - 43, 26, 86, 100);
    return hood;
}

Image figureMask() {
    Image mask(Image::ARGB, kFigureW, kFigureH, true);
    Graphics g(mask);
    g.setColour(juce::Colours::white);
    g.fillPath(figureRobe());
    g.fillPath(figureHood());
    return mask;
}

// Draws the figure's colours on an opaque canvas; its outline comes from the shared mask afterwards.
Image figureColours(Colour robe, bool lit) {
    Image canvas(Image::RGB, kFigureW, kFigureH, true);
    Graphics g(canvas);
    const Colour base = lit ? robe : robe.interpolatedWith(Colour(0xff2c2c30u), 0.45f).darker(0.9f);
    g.fillAll(base.darker(1.0f));

    // Robe body: light from above and in front.
    g.setGradientFill(ColourGradient(lit ? base.brighter(0.25f) : base, kCx, 110, lit ? base.darker(0.55f)
                                                                                   : base.darker(0.9f),
                                     kCx, kHem, false));
    g.fillRect(0, 100, kFigureW, kFigureH - 100);
    if (lit) {
        ColourGradient glow(whiteA(0x55), kCx, 220, whiteA(0x00), kCx + 110, 220, true);
        g.setGradientFill(glow);
        g.fillRect(0, 100, kFigureW, 260);
    }

    // Folds of the robe.
    for (int i = -2; i <= 2; ++i) {
        Path fold;
        const float x = kCx + i * 34.0f;
        fold.startNewSubPath(x + i * 2.0f, 262);
        fold.cubicTo(x + i * 6.0f, 320, x + i * 10.0f, 380, x + i * 14.0f, kHem + 4);
        g.setColour(juce::Colours::black.withAlpha(lit ? 0.16f : 0.22f));
        g.strokePath(fold, juce::PathStrokeType(4.0f));
        g.setColour(juce::Colours::white.withAlpha(lit ? 0.10f : 0.04f));
        g.strokePath(fold, juce::PathStrokeType(1.5f), juce::AffineTransform::translation(3, 0));
    }

    // A gold stole over the shoulders.
    const Colour stole = lit ? Colour(0xffe6c27au) : Colour(0xff6e5a38u);
    for (int side : { -1, 1 }) {
        Path band;
        band.startNewSubPath(kCx + side * 30.0f, 116);
        band.lineTo(kCx + side * 46.0f, 122);
        band.lineTo(kCx + side * 40.0f, 342);
        band.lineTo(kCx + side * 22.0f, 342);
        band.closeSubPath();
        g.setColour(stole);
        g.fillPath(band);
        g.setColour(stole.darker(0.6f));
        g.strokePath(band, juce::PathStrokeType(1.5f));
    }

    // Hood, with the face in its shadow.
    g.setGradientFill(ColourGradient(lit ? base.brighter(0.15f) : base.brighter(0.05f), kCx, 26,
                                     lit ? base.darker(0.35f) : base.darker(0.7f), kCx, 126, false));
    g.fillEllipse(kCx - 43, 26, 86, 100);
    g.setColour(juce::Colours::black.withAlpha(0.55f));
    g.fillEllipse(kCx - 31, 40, 62, 78);
    const Colour skin = lit ? Colour(0xffe2c2a2u) : Colour(0xff6a5a4cu);
    g.setGradientFill(ColourGradient(skin.brighter(0.1f), kCx, 48, skin.darker(0.4f), kCx, 112, false));
    g.fillEllipse(kCx - 24, 48, 48, 62);
    g.setColour(skin.darker(1.4f));
    g.fillRoundedRectangle(kCx - 14, 72, 9, 3, 1.5f);
    g.fillRoundedRectangle(kCx + 5, 72, 9, 3, 1.5f);
    if (lit)
        g.fillEllipse(kCx - 5, 88, 10, 12);  // singing
    else
        g.fillRoundedRectangle(kCx - 6, 93, 12, 2.5f, 1.2f);

    // The music folder held in both hands.
    const juce::Rectangle<float> folder(kCx - 40, 196, 80, 62);
    g.setColour(Colour(0xff17161au));
    g.fillRoundedRectangle(folder, 4);
    g.setColour(lit ? Colour(0xffb98a45u) : Colour(0xff4e4232u));
    g.drawRoundedRectangle(folder.reduced(1.5f), 3.5f, 2.0f);
    g.setColour(skin);
    g.fillEllipse(kCx - 50, 220, 20, 24);
    g.fillEllipse(kCx + 30, 220, 20, 24);
    return canvas;
}

Image applyMask(const Image& colours, const Image& mask) {
    Image out(Image::ARGB, colours.getWidth(), colours.getHeight(), true);
    const juce::Image::BitmapData src(colours, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData alpha(mask, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dst(out, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < out.getHeight(); ++y)
        for (int x = 0; x < out.getWidth(); ++x)
            dst.setPixelColour(x, y, src.getPixelColour(x, y).withAlpha(alpha.getPixelColour(x, y).getAlpha()));
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The microphone on its stand, 133 by 400.

Image microphone() {
    constexpr int W = 133, H = 400;
    constexpr float cx = W / 2.0f, foot = 0.964f * H, head = 0.13f * H;
    Image img(Image::ARGB, W, H, true);
    Graphics g(img);
    const Colour metal(0xff3a3b40u), dark(0xff141519u);

    // Tripod legs and pole.
    for (float dx : { -58.0f, 58.0f, 0.0f }) {
        Path leg;
        leg.startNewSubPath(cx, foot - 46);
        leg.lineTo(cx + dx, dx == 0.0f ? foot : foot - 2);
        g.setColour(dx == 0.0f ? metal.brighter(0.3f) : metal);
        g.strokePath(leg, juce::PathStrokeType(5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    g.setGradientFill(ColourGradient(metal.brighter(0.5f), cx - 3, 0, dark, cx + 3, 0, false));
    g.fillRect(cx - 3.0f, head + 58, 6.0f, foot - 46 - head - 58);
    g.setColour(Colour(0xffb98a45u));
    g.fillRoundedRectangle(cx - 6, foot - 52, 12, 10, 3);  // leg clamp
    g.fillRoundedRectangle(cx - 5, head + 100, 10, 8, 2);   // height clamp

    // Shock mount yoke.
    Path yoke;
    yoke.addCentredArc(cx, head + 10, 30, 44, 0, juce::MathConstants<float>::pi * 0.55f,
                       juce::MathConstants<float>::pi * 1.45f, true);
    g.setColour(metal.brighter(0.2f));
    g.strokePath(yoke, juce::PathStrokeType(4.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.fillRect(cx - 3.0f, head + 50, 6.0f, 12.0f);

    // Capsule body with its grille and gold band.
    const juce::Rectangle<float> body(cx - 22, head - 38, 44, 84);
    g.setGradientFill(ColourGradient(Colour(0xff9a9ca4u), body.getX(), 0, Colour(0xff2a2b31u), body.getRight(), 0,
                                     false));
    g.fillRoundedRectangle(body, 20);
    {
        Graphics::ScopedSaveState save(g);
        Path clip;
        clip.addRoundedRectangle(body, 20);
        g.reduceClipRegion(clip);
        g.setColour(Colour(0x66000000u));
        for (float y = body.getY() + 6; y < head + 22; y += 5) g.fillRect(body.getX(), y, body.getWidth(), 1.6f);
        for (float x = body.getX() + 4; x < body.getRight(); x += 5) g.fillRect(x, body.getY(), 1.2f, 60.0f);
        g.setGradientFill(ColourGradient(whiteA(0x70), cx - 14, head - 26, whiteA(0x00), cx + 4, head + 10, true));
        g.fillRect(body);
    }
    g.setGradientFill(ColourGradient(Colour(0xffe6c27au), body.getX(), 0, Colour(0xff8a6530u), body.getRight(), 0,
                                     false));
    g.fillRect(body.getX(), head + 24, body.getWidth(), 6.0f);
    g.setColour(dark);
    g.drawRoundedRectangle(body, 20, 1.2f);
    return img;
}

// ---------------------------------------------------------------------------------------------------------------
// The rotary knob's face, 256 by 256; the face is 74 % of the width across.

Image knobFace() {
    constexpr int S = 256;
    constexpr float c = S / 2.0f, r = 0.37f * S;
    Image img(Image::ARGB, S, S, true);
    Graphics g(img);
    Path disc;
    disc.addEllipse(c - r, c - r, 2 * r, 2 * r);
    juce::DropShadow(Colour(0xb0000000u), 22, { 0, 6 }).drawForPath(g, disc);

    g.setGradientFill(ColourGradient(Colour(0xff34353bu), c - 0.5f * r, c - 0.6f * r, Colour(0xff0c0d10u),
                                     c + 0.6f * r, c + 0.8f * r, true));
    g.fillPath(disc);
    for (int i = 1; i < 14; ++i) {  // brushed rings
        const float rr = r * (0.25f + 0.055f * static_cast<float>(i));
        g.setColour(whiteA(i % 2 ? 0x08 : 0x04));
        g.drawEllipse(c - rr, c - rr, 2 * rr, 2 * rr, 1.0f);
    }
    g.setGradientFill(ColourGradient(whiteA(0x50), c, c - r, whiteA(0x00), c, c + r * 0.2f, false));
    g.drawEllipse(c - r + 1.5f, c - r + 1.5f, 2 * r - 3, 2 * r - 3, 2.0f);
    g.setColour(Colour(0xff050507u));
    g.drawEllipse(c - r, c - r, 2 * r, 2 * r, 1.2f);
    return img;
}

// ---------------------------------------------------------------------------------------------------------------
// The emblem in the header, 288 by 288: a gold quill inside a ring, with the arcs of a voice.

Image emblem() {
    constexpr int S = 288;
    constexpr float c = S / 2.0f;
    Image img(Image::ARGB, S, S, true);
    Graphics g(img);
    const ColourGradient goldFill(Colour(0xfff4dca0u), 40, 30, Colour(0xffa87a3cu), 250, 260, false);

    g.setGradientFill(goldFill);
    g.drawEllipse(14, 14, S - 28.0f, S - 28.0f, 9.0f);
    g.setColour(Colour(0x30e6c27au));
    g.drawEllipse(30, 30, S - 60.0f, S - 60.0f, 2.0f);

    // The quill: a curved vane along a shaft from lower left to upper right.
    Path vane;
    vane.startNewSubPath(92, 214);
    vane.cubicTo(100, 150, 150, 86, 206, 64);
    vane.cubicTo(196, 120, 150, 178, 92, 214);
    vane.closeSubPath();
    g.setGradientFill(goldFill);
    g.fillPath(vane);
    g.setColour(Colour(0xff07080au).withAlpha(0.55f));
    for (int i = 1; i < 8; ++i) {  // barbs
        const float t = static_cast<float>(i) / 8.0f;
        const float x = 92 + (206 - 92) * t, y = 214 + (64 - 214) * t;
        g.drawLine(x, y, x + 16 - 10 * t, y + 4 + 6 * t, 1.6f);
    }
    Path shaft;
    shaft.startNewSubPath(74, 236);
    shaft.quadraticTo(130, 150, 206, 64);
    g.setColour(Colour(0xfff8e6b8u));
    g.strokePath(shaft, juce::PathStrokeType(3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    // Three arcs of sound.
    for (int i = 0; i < 3; ++i) {
        Path arc;
        const float rr = 26.0f + 16.0f * static_cast<float>(i);
        arc.addCentredArc(c + 18, c + 34, rr, rr, 0, 0.35f, 1.55f, true);
        g.setGradientFill(goldFill);
        g.strokePath(arc, juce::PathStrokeType(5.0f - static_cast<float>(i), juce::PathStrokeType::curved,
                                               juce::PathStrokeType::rounded));
    }
    return img;
}

// ---------------------------------------------------------------------------------------------------------------
// The window background, 720 by 476: a dark, warm, out-of-focus hall.

Image ambientLight() {
    constexpr int W = 720, H = 476;
    Image img(Image::RGB, W, H, true);
    Graphics g(img);
    g.fillAll(Colour(0xff08090bu));
    g.setGradientFill(ColourGradient(Colour(0xff3b2b1cu), W * 0.5f, H * 0.38f, Colour(0xff08090bu), W * 0.5f,
                                     H * 1.05f, true));
    g.fillAll();
    g.setGradientFill(ColourGradient(Colour(0x60182030u), W * 0.1f, H * 0.9f, Colour(0x00182030u), W * 0.45f,
                                     H * 0.9f, true));
    g.fillAll();
    g.setGradientFill(ColourGradient(Colour(0x50182030u), W * 0.9f, H * 0.85f, Colour(0x00182030u), W * 0.55f,
                                     H * 0.85f, true));
    g.fillAll();
    grain(img, 1.2f, 7);
    return img;
}

// ---------------------------------------------------------------------------------------------------------------
// The stage backdrop, 3072 by 1280: a dark nave of arches above a lit wooden floor, in perspective.

struct Camera {
    float horizon = 720, focal = 1450, cx = 1536, eye = 1.6f;
    juce::Point<float> at(float x, float y, float z) const { return { cx + focal * x / z, horizon - focal * (y - eye) / z }; }
};

Image naveBackdrop() {
    constexpr int W = 3072, H = 1280;
    constexpr float floorRow = 0.648f * H;
    Camera cam;
    const float backZ = cam.focal * cam.eye / (floorRow - cam.horizon);  // the back wall meets the floor there
    const float halfWidth = 6.5f;

    Image img(Image::RGB, W, H, true);
    {
        Graphics g(img);
        // Vault and walls: dark stone, a little warmer toward the floor.
        g.setGradientFill(ColourGradient(Colour(0xff040506u), 0, 0, Colour(0xff1d1710u), 0, floorRow, false));
        g.fillAll();

        // Side arcades: columns and pointed arches receding along both walls.
        const float zs[] = { 4.5f, 6.0f, 7.8f, 10.0f, 12.6f, 15.6f, 18.6f, backZ };
        for (int side : { -1, 1 }) {
            const float x = side * halfWidth;
            for (int i = 0; i + 1 < 8; ++i) {
                const float z0 = zs[i], z1 = zs[i + 1];
                auto p = [&](float y, float z) { return cam.at(x, y, z); };
                Path opening;  // the dark aisle seen through the arch
                opening.startNewSubPath(p(0, z0));
                opening.lineTo(p(5.5f, z0));
                opening.quadraticTo(p(8.0f, z0 + 0.1f * (z1 - z0)), p(8.6f, 0.5f * (z0 + z1)));
                opening.quadraticTo(p(8.0f, z1 - 0.1f * (z1 - z0)), p(5.5f, z1));
                opening.lineTo(p(0, z1));
                opening.closeSubPath();
                g.setColour(Colour(0xff020203u));
                g.fillPath(opening);
                g.setGradientFill(ColourGradient(Colour(0x30c08850u), p(0, z0).x, p(0, z0).y, Colour(0x00c08850u),
                                                 p(6, z0).x, p(6, z0).y, false));
                g.fillPath(opening);
                g.setColour(Colour(0x50e0b070u).withMultipliedAlpha(1.0f / (0.7f + 0.06f * z0)));
                g.strokePath(opening, juce::PathStrokeType(std::max(1.5f, 40.0f / z0)));
                // The column in front of the opening.
                const auto base = p(0, z0), top = p(11.0f, z0);
                const float cw = cam.focal * 0.45f / z0;
                g.setGradientFill(ColourGradient(Colour(0xff2a2118u), base.x, base.y, Colour(0xff060607u), top.x,
                                                 top.y, false));
                g.fillRect(juce::Rectangle<float>(base.x - cw / 2, top.y, cw, base.y - top.y));
                g.setColour(Colour(0x28ffd9a0u));
                g.fillRect(juce::Rectangle<float>(base.x + (side < 0 ? cw / 2 - cw * 0.18f : -cw / 2), top.y,
                                                  cw * 0.18f, base.y - top.y));
            }
        }

        // The apse on the back wall: a tall pointed arch with a faint window glow.
        const auto l = cam.at(-3.2f, 0, backZ), r = cam.at(3.2f, 0, backZ);
        const auto spring = cam.at(0, 7.5f, backZ).y, apex = cam.at(0, 11.4f, backZ).y;
        Path apse;
        apse.startNewSubPath(l.x, floorRow);
        apse.lineTo(l.x, spring);
        apse.quadraticTo(l.x, apex + 0.3f * (spring - apex), (l.x + r.x) / 2, apex);
        apse.quadraticTo(r.x, apex + 0.3f * (spring - apex), r.x, spring);
        apse.lineTo(r.x, floorRow);
        apse.closeSubPath();
        g.setGradientFill(ColourGradient(Colour(0xff0a0b0eu), 0, apex, Colour(0xff1e1710u), 0, floorRow, false));
        g.fillPath(apse);
        g.setColour(Colour(0x50e6c27au));
        g.strokePath(apse, juce::PathStrokeType(5.0f));
        for (int k = -1; k <= 1; ++k) {  // three lancet windows
            const float wx = (l.x + r.x) / 2 + static_cast<float>(k) * 120.0f;
            const float wt = apex + 90 + (k == 0 ? 0.0f : 50.0f), wb = spring + 150;
            Path win;
            win.startNewSubPath(wx - 34, wb);
            win.lineTo(wx - 34, wt + 50);
            win.quadraticTo(wx - 34, wt, wx, wt - 20);
            win.quadraticTo(wx + 34, wt, wx + 34, wt + 50);
            win.lineTo(wx + 34, wb);
            win.closeSubPath();
            g.setGradientFill(ColourGradient(Colour(0xff3a4c6au), wx, wt, Colour(0xff141a26u), wx, wb, false));
            g.fillPath(win);
            g.setColour(Colour(0xff07080au));
            g.strokePath(win, juce::PathStrokeType(6.0f));
        }

        // Light rising from the floor onto the walls.
        g.setGradientFill(ColourGradient(Colour(0x40ffb864u), cam.cx, floorRow, Colour(0x00ffb864u), cam.cx + 1000,
                                         floorRow, true));
        g.fillRect(0.0f, 0.0f, static_cast<float>(W), floorRow);
    }

    // The floor: planks running away from the audience, lit by a warm pool where the choir stands.
    {
        Noise n(11);
        float plankTone[512];
        for (float& t : plankTone) t = 0.85f + 0.15f * n.next();
        juce::Image::BitmapData px(img, juce::Image::BitmapData::readWrite);
        for (int y = static_cast<int>(std::ceil(floorRow)); y < H; ++y) {
            const float z = cam.focal * cam.eye / (static_cast<float>(y) + 0.5f - cam.horizon);
            for (int x = 0; x < W; ++x) {
                const float wx = (static_cast<float>(x) + 0.5f - cam.cx) * z / cam.focal;
                const float lx = wx / 5.0f, lz = (z - 9.0f) / 5.5f;
                const float light = 0.18f + 0.95f * std::exp(-(lx * lx + lz * lz)) + 0.1f * std::exp(-wx * wx / 40.0f);
                const int plank = static_cast<int>(std::floor(wx / 0.22f)) & 511;
                // Seams about one pixel wide at every depth.
                const float seamPx = std::abs(wx / 0.22f - std::round(wx / 0.22f)) * 0.22f * cam.focal / z;
                const float seam = seamPx < 0.8f ? 0.55f : 1.0f;
                const float grainTone = 0.96f + 0.04f * std::sin(z * 9.0f + static_cast<float>(plank) * 1.7f);
                const float v = light * plankTone[plank] * seam * grainTone;
                auto ch = [v](float base) { return static_cast<juce::uint8>(juce::jlimit(0.0f, 255.0f, base * v)); };
                px.setPixelColour(x, y, Colour(ch(150), ch(104), ch(62)));
            }
        }
    }
    {
        Graphics g(img);
        // The far edge of the floor sits in the wall's shadow.
        g.setGradientFill(ColourGradient(Colour(0xa0000000u), 0, floorRow, Colour(0x00000000u), 0, floorRow + 40,
                                         false));
        g.fillRect(0.0f, floorRow, static_cast<float>(W), 40.0f);
        // Dark sides, so the light gathers in the middle.
        g.setGradientFill(ColourGradient(Colour(0x00000000u), cam.cx, H * 0.6f, Colour(0xb0000000u), 0, H * 0.6f,
                                         true));
        g.fillAll();
    }
    grain(img, 1.5f, 3);
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    if (!folder.createDirectory()) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }

    const Image mask = figureMask();
    const struct {
        const char* name;
        Colour robe;
    } figures[] = { { "rose", Colour(0xffff8a8fu) },     { "amber", Colour(0xfff3c35fu) },
                    { "jade", Colour(0xff62d6a6u) },     { "sapphire", Colour(0xff6fa8ffu) },
                    { "lead", Colour(0xfff0e6d4u) } };

    bool ok = true;
    for (const auto& f : figures)
        for (bool lit : { false, true })
            ok &= save(applyMask(figureColours(f.robe, lit), mask),
                       folder.getChildFile(juce::String("singer_") + f.name + (lit ? "_lit.png" : "_rest.png")));
    ok &= save(microphone(), folder.getChildFile("mic.png"));
    ok &= save(knobFace(), folder.getChildFile("knob.png"));
    ok &= save(emblem(), folder.getChildFile("logo.png"));
    ok &= save(ambientLight(), folder.getChildFile("ambient.jpg"));
    ok &= save(naveBackdrop(), folder.getChildFile("nave.jpg"));
    if (!ok) {
        std::fprintf(stderr, "could not write the artwork into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
