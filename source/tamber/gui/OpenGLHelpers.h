#pragma once
// The small OpenGL toolkit of the editor's renderer: error checks, a state
// backup, the scaling shader program, a vertex array of textured quads, and a
// list of disjoint float rectangles. Every call that touches OpenGL expects a
// current context of version 3.3 or higher (GLSL 330) with GLEW initialised.
//
// This header names no OpenGL type (GL names are uint32_t, enums uint32_t), so
// a translation unit that includes the host framework's own GL header can use
// it; only OpenGLHelpers.cpp and the renderer's source include GLEW.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** Reads the pending OpenGL error once; throws std::runtime_error "OpenGL error: GL_…" (or "OpenGL error"). */
void checkGLError();

/** Where checkGLError reads the pending error from; the default is glGetError. */
using tGLErrorSource = uint32_t (*)();

/** The kinds of OpenGL objects the helpers and the renderer own, as they appear in the trace. */
enum class eGLObjectKind
{
    vertexShader,
    fragmentShader,
    shaderProgram,
    vertexArrayObject,
    bufferObject,
    texture
};

/** "VertexShader", "FragmentShader", "ShaderProgram", "VertexArrayObject", "BufferObject" or "Texture". */
const char* getGLObjectKindName(eGLObjectKind kind);

/** Live OpenGL objects of all contexts of the process. */
int64_t getGLObjectCount();

/** One owned OpenGL name: created and counted by create, deleted and counted down when the owner goes (a name of 0
 *  is never deleted). Move-only. */
class cGLObject
{
public:
    cGLObject() = default;
    /** A new name of kind (glCreateShader, glCreateProgram or glGen…), counted; then checkGLError. */
    static cGLObject create(eGLObjectKind kind);
    ~cGLObject() { reset(); }

    cGLObject(cGLObject&& other) noexcept : kind(other.kind), name(other.release()) {}
    cGLObject& operator=(cGLObject&& other) noexcept;
    cGLObject(const cGLObject&) = delete;
    cGLObject& operator=(const cGLObject&) = delete;

    uint32_t get() const { return name; }
    explicit operator bool() const { return name != 0; }
    /** Deletes the name (counted down and traced) and leaves none. */
    void reset() noexcept;
    /** Hands the name out without deleting it. */
    uint32_t release() noexcept
    {
        const uint32_t n = name;
        name = 0;
        return n;
    }

private:
    eGLObjectKind kind = eGLObjectKind::texture;
    uint32_t name = 0;
};

/** The part of the OpenGL state drawing touches; the constructor saves it, the destructor puts it back. */
class cGLStateBackup
{
public:
    cGLStateBackup() { save(); }
    ~cGLStateBackup() { restore(); }

    cGLStateBackup(const cGLStateBackup&) = delete;
    cGLStateBackup& operator=(const cGLStateBackup&) = delete;

    /** Reads program, active unit, 2D texture, vertex array, array and element buffers, unpack row length, blend and
     *  scissor switches. */
    void save();
    /** Binds, activates and switches them back. The texture is bound before the unit is made active again, so it
     *  goes to the unit active at that moment (drawing leaves unit 0 active). Never throws. */
    void restore() noexcept;

    int32_t program = 0;
    int32_t activeTexture = 0;
    int32_t texture2D = 0;
    int32_t vertexArray = 0;
    int32_t arrayBuffer = 0;
    int32_t elementArrayBuffer = 0;
    bool blend = false;
    bool scissorTest = false;
    int32_t unpackRowLength = 0;
};

/** A shader did not compile; what() is the driver's info log. */
class ShaderCompileError : public std::exception
{
public:
    explicit ShaderCompileError(std::string log) : log(std::move(log)) {}
    const char* what() const noexcept override { return log.c_str(); }

private:
    std::string log;
};

/** A program did not link; what() is the driver's info log. */
class ShaderLinkError : public std::exception
{
public:
    explicit ShaderLinkError(std::string log) : log(std::move(log)) {}
    const char* what() const noexcept override { return log.c_str(); }

private:
    std::string log;
};

/** The built-in vertex shader used when the named one is not among the "app" resources. */
extern const char* const kDefaultScalingVertexShader;
/** The built-in fragment shader: samples the texture and swizzles ARGB words back to RGB. */
extern const char* const kDefaultScalingFragmentShader;

/** A vertex and fragment shader pair from the "app" domain (flat), or the built-in defaults, compiled and linked. */
class ShaderProgram
{
public:
    /** Loads both texts and builds the program; throws ShaderCompileError, ShaderLinkError or an OpenGL error. */
    ShaderProgram(const char* vertexShaderName, const char* fragmentShaderName);
    ~ShaderProgram() = default;
    ShaderProgram(ShaderProgram&&) noexcept = default;
    ShaderProgram& operator=(ShaderProgram&&) noexcept = default;
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    /** False: the texts are read once. */
    bool needsReload() const { return false; }
    /** Makes the program current. */
    void use();
    /** Binds texture to unit 0 and points the sampler uniform at it. */
    void bindTexture(const char* uniformName, uint32_t texture);
    /** Sets "_Resolution" and "_MVP" (column-major) where the program has them, then checkGLError. */
    void setUniforms(const std::array<float, 2>& resolution, const std::array<float, 16>& projection);

    /** The program's name (0 before the first successful link). */
    uint32_t getProgram() const { return program ? program->get() : 0; }

private:
    void build(const std::string& vertexText, const std::string& fragmentText);

    std::optional<cGLObject> program;
    std::string vertexShaderName;
    std::string fragmentShaderName;
    std::string vertexSource;
    std::string fragmentSource;
};

/** A float rectangle given by two opposite corners (x1 may exceed x2). */
struct cGLRect
{
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;

    /** Stores the four values unchanged. */
    void set(float newX1, float newY1, float newX2, float newY2)
    {
        x1 = newX1;
        y1 = newY1;
        x2 = newX2;
        y2 = newY2;
    }
    bool operator==(const cGLRect&) const = default;
};

/** The pieces of a outside b, column by column from the lowest x, appended to out (slivers up to 1e-7 dropped). */
void subtractGLRect(const cGLRect& a, const cGLRect& b, std::vector<cGLRect>& out);

/** An ordered list of rectangles that never overlap. */
class cGLRectList
{
public:
    /** Adds the parts of r that no entry covers, at the end. */
    void add(const cGLRect& r);
    /** Cuts r out of every entry. */
    void subtract(const cGLRect& r);
    /** Removes all entries. */
    void clear() { rects.clear(); }

    const std::vector<cGLRect>& entries() const { return rects; }
    size_t size() const { return rects.size(); }
    bool empty() const { return rects.empty(); }

private:
    std::vector<cGLRect> rects;
    std::vector<cGLRect> pieces;
    std::vector<cGLRect> scratch;
};

/** Rectangles as textured quads: attribute 0 positions (3 floats), attribute 1 texture coordinates (2 floats), drawn
 *  with 16-bit indices in batches of at most kMaxRectsPerDraw rectangles. */
class VertexArrayObject
{
public:
    /** Rectangles one glDrawElements can address with 16-bit indices. */
    static constexpr size_t kMaxRectsPerDraw = 65536 / 4;

    /** Creates the vertex array and its position, texture-coordinate and index buffers. */
    VertexArrayObject();
    ~VertexArrayObject();
    VertexArrayObject(const VertexArrayObject&) = delete;
    VertexArrayObject& operator=(const VertexArrayObject&) = delete;

    /** Empties the three lists (their storage stays). */
    void clear();
    /** Appends one quad per rectangle, texture coordinates relative to width x height. */
    void addRects(const cGLRectList& rects, float width, float height);
    /** Uploads when something changed, then draws every quad; the caller has bound program and texture. */
    void draw();
    /** GL_DYNAMIC_DRAW (true, the default) or GL_STATIC_DRAW for the buffers. */
    void setDynamic(bool value) { dynamic = value; }

    size_t getVertexCount() const { return positions.size() / 3; }
    const std::vector<float>& getPositions() const { return positions; }
    const std::vector<float>& getTexCoords() const { return texCoords; }
    const std::vector<uint16_t>& getIndices() const { return indices; }

private:
    void upload();

    cGLObject vertexArray;
    cGLObject positionBuffer;
    cGLObject texCoordBuffer;
    cGLObject indexBuffer;
    uint64_t positionCapacity = 0;
    uint64_t texCoordCapacity = 0;
    uint64_t indexCapacity = 0;
    bool dirty = true;
    bool dynamic = true;
    std::vector<float> positions;
    std::vector<float> texCoords;
    std::vector<uint16_t> indices;
};
