// brindleart: draws Brindle's window art and renders its font at build time.
//   brindleart <DejaVuSans.ttf> <output folder>
// Writes the knob strip, the switch strip, the background panel and the font
// image, each at single density and as its "_2x" twin.
#include <iostream>
#include <string>

#include "BrindleArt.h"
#include "BrindleFont.h"

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: brindleart <font.ttf> <output folder>\n";
        return 2;
    }
    const std::string font = argv[1];
    const std::string folder = std::string(argv[2]) + "/";
    std::string error;
    for (const int32_t scale : {1, 2})
    {
        const std::string suffix = scale == 2 ? "_2x.png" : ".png";
        sdBitmap image;
        brindleart::drawKnobStrip(image, scale);
        if (!brindleart::writePng(image, folder + "knob__fc64" + suffix, error))
            break;
        brindleart::drawSwitchStrip(image, scale);
        if (!brindleart::writePng(image, folder + "switch__fc2" + suffix, error))
            break;
        brindleart::drawPanel(image, scale);
        if (!brindleart::writePng(image, folder + "brindle_panel" + suffix, error))
            break;
        if (!brindleart::renderFont(font, scale, image, error)
            || !brindleart::writePng(image, folder + "gen_font9" + suffix, error))
            break;
    }
    if (!error.empty())
    {
        std::cerr << "brindleart: " << error << "\n";
        return 1;
    }
    return 0;
}
