#include "JuceWrapOpenGLRenderer.h"

#include <GL/glew.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
std::atomic<tGlewInitFunction> gGlewInitFunction{nullptr};

/** Linear filtering both ways; texture parameters belong to the texture, set at every bind. */
void setTextureFilters()
{
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

/** Reads errors until none is pending (bounded: a context without a current thread answers none at once). */
void drainGLErrors()
{
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i)
    {
    }
}
} // namespace

// The back buffer holds one 0xAARRGGBB word per pixel. Handed over as GL_RGBA with GL_UNSIGNED_INT_8_8_8_8, the
// word's top byte lands in r: the texture holds alpha in r and red, green, blue in g, b, a, which the scaling
// fragment shader's ".gba" turns back into RGB.

JuceWrapOpenGLRenderer::JuceWrapOpenGLRenderer() : texture(cGLObject::create(eGLObjectKind::texture))
{
    vertexArray.emplace();
    cTraceScope scope(gTraceFlag);
    scope.enter("JuceWrapOpenGLRenderer::JuceWrapOpenGLRenderer()");
    vertexArray->setDynamic(true);
    const cGLStateBackup backup;
    shaderProgram.emplace("vert-scaling.glsl", "frag-scaling.glsl");
    checkGLError();
}

JuceWrapOpenGLRenderer::~JuceWrapOpenGLRenderer()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("JuceWrapOpenGLRenderer::~JuceWrapOpenGLRenderer()");
    shaderProgram.reset();
    vertexArray.reset();
    texture.reset();
}

void JuceWrapOpenGLRenderer::createTexture(int32_t width, int32_t height, const uint32_t* pixels)
{
    const cGLStateBackup backup;
    textureWidth = width;
    textureHeight = height;
    glBindTexture(GL_TEXTURE_2D, texture.get());
    setTextureFilters();
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0); // the image's rows follow each other without a gap
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, pixels);
    checkGLError();
}

void JuceWrapOpenGLRenderer::uploadTexture(const std::vector<cDirtyRect>& dirtyRects)
{
    const cGLStateBackup backup;
    glBindTexture(GL_TEXTURE_2D, texture.get());
    setTextureFilters();
    // The back buffer's rows are texture-width pixels long: one call per rectangle reads straight from it.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, textureWidth);
    const int64_t textureRowBytes = static_cast<int64_t>(textureWidth) * 4;
    for (const cDirtyRect& rect : dirtyRects)
    {
        if (rect.pixels == nullptr || rect.width <= 0 || rect.height <= 0)
            continue;
        if (rect.rowStrideBytes == textureRowBytes)
        {
            glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x, rect.y, rect.width, rect.height, GL_RGBA,
                            GL_UNSIGNED_INT_8_8_8_8, rect.pixels);
            continue;
        }
        // Rows of another length: one row at a time, so nothing is read beyond the rectangle's own rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        const auto* row = reinterpret_cast<const uint8_t*>(rect.pixels);
        for (int32_t line = 0; line < rect.height; ++line, row += rect.rowStrideBytes)
            glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x, rect.y + line, rect.width, 1, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8,
                            row);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, textureWidth);
    }
    checkGLError();
}

std::array<float, 16> JuceWrapOpenGLRenderer::makeProjection(float width, float height)
{
    return {2.0f / width, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f / height, 0.0f, 0.0f,
            0.0f,         0.0f, 1.0f, 0.0f, -1.0f, 1.0f,           0.0f, 1.0f};
}

void JuceWrapOpenGLRenderer::render(const std::vector<cDirtyRect>& dirtyRects, const cGLRectList& rects)
{
    const VantorMicroprofile::cScope renderScope("paint", "renderOnScreen");
    const cGLStateBackup backup;
    {
        const VantorMicroprofile::cScope uploadScope("paint", "uploadTexture");
        uploadTexture(dirtyRects);
    }
    shaderProgram->use();
    shaderProgram->bindTexture("mainTexture", texture.get());
    const auto width = static_cast<float>(textureWidth);
    const auto height = static_cast<float>(textureHeight);
    vertexArray->clear();
    vertexArray->addRects(rects, width, height);
    shaderProgram->setUniforms({width, height}, makeProjection(width, height));
    {
        const VantorMicroprofile::cScope drawScope("paint", "drawArrays");
        vertexArray->draw();
    }
    checkGLError();
}

// ---------------------------------------------------------------------------------------------------------------
// The editor's context callbacks

// For the tests only, which declare it (tests/wrapper/JUCE/JuceWrapOpenGLRendererTestHooks.h).
void setGlewInitForTesting(tGlewInitFunction function)
{
    gGlewInitFunction.store(function);
}

void initialiseGLEW()
{
    glewExperimental = GL_TRUE; // a core profile lists no extensions the old way
    const tGlewInitFunction hook = gGlewInitFunction.load();
    const uint32_t result = hook != nullptr ? hook() : glewInit();
    if (result != GLEW_OK)
    {
        trace("glewInit failed: %d", static_cast<int>(result));
        TRACED_THROW(std::runtime_error("Failed to initialize GLEW"));
    }
    // GLEW's extension query can leave GL_INVALID_ENUM behind on a core context; the renderer's first check
    // would take it for its own failure and switch OpenGL off for good.
    drainGLErrors();
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    drainGLErrors(); // a context older than 3.0 does not know the two queries
    if (major < 3 || (major == 3 && minor < 3))
        TRACED_THROW(std::runtime_error("OpenGL 3.3 or higher is needed, the context offers " + std::to_string(major) +
                                        "." + std::to_string(minor)));
}

std::unique_ptr<JuceWrapOpenGLRenderer> createRendererForNewContext()
{
    try
    {
        initialiseGLEW();
        return std::make_unique<JuceWrapOpenGLRenderer>();
    }
    catch (const std::exception& e)
    {
        trace("newOpenGLContextCreated exception: %s", e.what());
    }
    catch (...)
    {
        trace("%s", "newOpenGLContextCreated unknown exception: %s");
    }
    openGLAlertAndDisable();
    return nullptr;
}

void openGLAlertAndDisable()
{
    const std::string installerUser = std::string(getOnlineInstallerName()) + "/user";
    try
    {
        getTamberGlobals()->saveTextResource(installerUser.c_str(), "Settings/no_opengl.txt", false,
                                             "openGLAlertAndDisable", false);
    }
    catch (const std::exception& e)
    {
        // Without the marker the next editor tries OpenGL again; the user is still told, and the host lives on.
        trace("openGLAlertAndDisable: the marker could not be written: %s", e.what());
    }
    showAlert("Failed to initialize graphics acceleration, it has been disabled.");
}
