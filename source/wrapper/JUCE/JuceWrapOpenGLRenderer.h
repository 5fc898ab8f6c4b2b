#pragma once
// The editor's OpenGL road: one texture the size of the window's back buffer,
// updated rectangle by rectangle from the window's dirty list and drawn as
// textured quads stretched over the editor, so the GPU applies zoom and retina
// scaling. Everything here runs on the OpenGL thread with the context current.
//
// This header names no OpenGL or JUCE type: the editor's source includes JUCE
// (whose GL header refuses GLEW's) and only calls these functions; the
// renderer's source includes GLEW and never a JUCE header.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PlugWrap/DirtyRect.h"
#include "tamber/gui/OpenGLHelpers.h"

/** Draws the window's back buffer through one texture. */
class JuceWrapOpenGLRenderer
{
public:
    /** Makes the texture, the vertex array and the program of "vert-scaling.glsl" / "frag-scaling.glsl". Throws. */
    JuceWrapOpenGLRenderer();
    ~JuceWrapOpenGLRenderer();
    JuceWrapOpenGLRenderer(const JuceWrapOpenGLRenderer&) = delete;
    JuceWrapOpenGLRenderer& operator=(const JuceWrapOpenGLRenderer&) = delete;

    /** (Re)defines the texture as width x height, filled from pixels (rows of width 0xAARRGGBB words, no gaps) or
     *  left undefined when pixels is null. Throws on an OpenGL error. */
    void createTexture(int32_t width, int32_t height, const uint32_t* pixels);
    /** Copies each dirty rectangle straight from the back buffer into the texture. Throws on an OpenGL error. */
    void uploadTexture(const std::vector<cDirtyRect>& dirtyRects);
    /** Uploads dirtyRects, then draws the texture's rectangles of rects over the whole render target. Throws on an
     *  OpenGL error. */
    void render(const std::vector<cDirtyRect>& dirtyRects, const cGLRectList& rects);

    int32_t getTextureWidth() const { return textureWidth; }
    int32_t getTextureHeight() const { return textureHeight; }
    uint32_t getTexture() const { return texture.get(); }

    /** Column-major matrix mapping texture pixel (x, y), origin top left, to clip (2x/width - 1, 1 - 2y/height). */
    static std::array<float, 16> makeProjection(float width, float height);

private:
    cGLObject texture;
    std::optional<VertexArrayObject> vertexArray;
    std::optional<ShaderProgram> shaderProgram;
    int32_t textureWidth = 0;
    int32_t textureHeight = 0;
};

/** Loads the OpenGL entry points for the context just made current (core profile) and checks that it offers 3.3 or
 *  higher; leaves no OpenGL error pending. Throws "Failed to initialize GLEW" (after the line "glewInit failed: %d"),
 *  or a runtime_error naming a version that is too old. */
void initialiseGLEW();

/** What initialiseGLEW calls in place of glewInit when the tests install a stand-in. */
using tGlewInitFunction = uint32_t (*)();

/** What the editor does when its OpenGL context is created: GLEW, then a new renderer. On a failure it logs
 *  "newOpenGLContextCreated exception: <text>", switches OpenGL off for later editors (openGLAlertAndDisable) and
 *  answers null, so the editor paints through its image road. */
std::unique_ptr<JuceWrapOpenGLRenderer> createRendererForNewContext();

/** Writes the marker "Settings/no_opengl.txt" into the installer's user domain and tells the user that graphics
 *  acceleration is off. The running editor keeps its context; it simply has no renderer. */
void openGLAlertAndDisable();
