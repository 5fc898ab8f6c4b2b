/*
 * Wraps the OpenGL calls behind a GUI that draws textured rectangles. GL names are held by owning
 * cGLObject values, which adjust a shared atomic count as names come and go, and GL error flags
 * become exceptions through checkGLError. Drawing takes a program built from resource or built-in
 * shader text, and a vertex array filled from a rectangle list whose add cuts away what is covered
 * already. Vertex data is gathered in memory first and reaches the GL buffers at the next draw. A
 * current GL context is needed throughout, except for the rectangle arithmetic, the gathering of
 * vertices and the count.
 */
#include "tamber/gui/OpenGLHelpers.h"

#include <GL/glew.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "tamber/globals/TamberGlobals.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{
// Counts the nonzero names cGLObject has created and not yet deleted. It is atomic, so a reader
// needs no lock.
std::atomic<int64_t> gGLObjectCount{0};
// While this is null, checkGLError asks glGetError; storing null again therefore ends a
// substitution.
std::atomic<tGLErrorSource> gGLErrorSource{nullptr};

// The count is passed in rather than read here, so that the line shows the result of this very
// change even if another thread changes the counter meanwhile.
void traceObjectChange(const char* change, eGLObjectKind kind, int64_t count)
{
    // Callers change the counter inside the argument list, so the test of gTraceFlag has to stay
    // in here: guarding the calls instead would stop the counting whenever tracing is off.
    if (gTraceFlag)
        trace("OpenGL object %s %s, count is %d", getGLObjectKindName(kind), change, static_cast<int>(count));
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Errors and the live-object count

// For the tests only, which declare it (tests/tamber/gui/OpenGLHelpersTestHooks.h).
void setGLErrorSourceForTesting(tGLErrorSource source)
{
    gGLErrorSource.store(source);
}

// Takes one error flag and throws when it is set. GL keeps a flag until it is read, so the error
// reported may stem from any GL call since the last check, not just the latest one.
void checkGLError()
{
    // Loaded once, so that the null test and the call see the same pointer.
    const tGLErrorSource source = gGLErrorSource.load();
    const uint32_t error = source != nullptr ? source() : glGetError();
    switch (error)
    {
    case GL_NO_ERROR:
        return;
    case GL_INVALID_ENUM:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_INVALID_ENUM"));
    case GL_INVALID_VALUE:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_INVALID_VALUE"));
    case GL_INVALID_OPERATION:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_INVALID_OPERATION"));
    case GL_STACK_OVERFLOW:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_STACK_OVERFLOW"));
    case GL_STACK_UNDERFLOW:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_STACK_UNDERFLOW"));
    case GL_OUT_OF_MEMORY:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_OUT_OF_MEMORY"));
    case GL_INVALID_FRAMEBUFFER_OPERATION:
        TRACED_THROW(std::runtime_error("OpenGL error: GL_INVALID_FRAMEBUFFER_OPERATION"));
    default:
        // The exception text has no room for an unlisted code, so the number is traced here
        // whether or not gTraceFlag is set.
        trace("OpenGL error: %d", static_cast<int>(error));
        TRACED_THROW(std::runtime_error("OpenGL error"));
    }
}

const char* getGLObjectKindName(eGLObjectKind kind)
{
    switch (kind)
    {
    case eGLObjectKind::vertexShader:
        return "VertexShader";
    case eGLObjectKind::fragmentShader:
        return "FragmentShader";
    case eGLObjectKind::shaderProgram:
        return "ShaderProgram";
    case eGLObjectKind::vertexArrayObject:
        return "VertexArrayObject";
    case eGLObjectKind::bufferObject:
        return "BufferObject";
    case eGLObjectKind::texture:
        return "Texture";
    }
    // Reached only by a value that matches none of the cases. The switch has no default, so a
    // compiler can warn when a new kind is left out.
    return "Unknown";
}

int64_t getGLObjectCount()
{
    return gGLObjectCount.load();
}

// Makes one GL name of the given kind and returns its owner. It throws when an error flag is set
// afterwards, which includes a flag left behind by earlier GL calls.
cGLObject cGLObject::create(eGLObjectKind kind)
{
    GLuint name = 0;
    switch (kind)
    {
    case eGLObjectKind::vertexShader:
        name = glCreateShader(GL_VERTEX_SHADER);
        break;
    case eGLObjectKind::fragmentShader:
        name = glCreateShader(GL_FRAGMENT_SHADER);
        break;
    case eGLObjectKind::shaderProgram:
        name = glCreateProgram();
        break;
    case eGLObjectKind::vertexArrayObject:
        glGenVertexArrays(1, &name);
        break;
    case eGLObjectKind::bufferObject:
        glGenBuffers(1, &name);
        break;
    case eGLObjectKind::texture:
        glGenTextures(1, &name);
        break;
    }
    cGLObject object;
    object.kind = kind;
    object.name = name;
    // A failed creation answers 0: nothing to count, and nothing will be counted down.
    if (name != 0)
        traceObjectChange("created", kind, gGLObjectCount.fetch_add(1) + 1);
    checkGLError(); // the object owns the name already, so a throw here releases it
    return object;
}

cGLObject& cGLObject::operator=(cGLObject&& other) noexcept
{
    if (this != &other)
    {
        // The old name must go before kind is overwritten, because reset picks the delete call by
        // kind. Without the self-assignment test above, this would delete the very name about to
        // be taken over.
        reset();
        kind = other.kind;
        name = other.release();
    }
    return *this;
}

void cGLObject::reset() noexcept
{
    // Name 0 stands for no object. create did not count it, so it must not be counted down either.
    if (name == 0)
        return;
    const GLuint n = name;
    // Cleared before the delete call, so a repeated reset finds nothing to do and the name is not
    // deleted twice.
    name = 0;
    switch (kind)
    {
    case eGLObjectKind::vertexShader:
    case eGLObjectKind::fragmentShader:
        glDeleteShader(n);
        break;
    case eGLObjectKind::shaderProgram:
        glDeleteProgram(n);
        break;
    case eGLObjectKind::vertexArrayObject:
        glDeleteVertexArrays(1, &n);
        break;
    case eGLObjectKind::bufferObject:
        glDeleteBuffers(1, &n);
        break;
    case eGLObjectKind::texture:
        glDeleteTextures(1, &n);
        break;
    }
    try
    {
        // The subtraction happens while the arguments are evaluated, before any tracing, so the
        // count stays right even when the trace throws.
        traceObjectChange("destroyed", kind, gGLObjectCount.fetch_sub(1) - 1);
    }
    catch (...)
    {
        // a trace line that cannot be written must not stop a release during unwinding
    }
}

// ---------------------------------------------------------------------------------------------------------------
// State backup

void cGLStateBackup::save()
{
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture);
    // This query answers for the texture unit active at the time of the call, not for every unit.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture2D);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementArrayBuffer);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpackRowLength);
    blend = glIsEnabled(GL_BLEND) == GL_TRUE;
    scissorTest = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
}

void cGLStateBackup::restore() noexcept
{
    // The vertex array comes first because the element buffer binding is part of its state. Bound
    // the other way round, the saved index buffer would be attached to whatever array the drawing
    // code had left bound.
    glBindVertexArray(static_cast<GLuint>(vertexArray));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(elementArrayBuffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture2D));
    glActiveTexture(static_cast<GLenum>(activeTexture));
    glUseProgram(static_cast<GLuint>(program));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, unpackRowLength);
    if (blend)
        glEnable(GL_BLEND);
    else
        glDisable(GL_BLEND);
    if (scissorTest)
        glEnable(GL_SCISSOR_TEST);
    else
        glDisable(GL_SCISSOR_TEST);
}

// ---------------------------------------------------------------------------------------------------------------
// Shader program

const char* const kDefaultScalingVertexShader =
    "\n\t#version 330\n\n\tlayout(location = 0) in vec3 inPos;\n\tlayout(location = 1) in vec2 inUv;\n\n"
    "\tuniform mat4x4 _MVP;\n\n\tout vec2 uv;\n\n\tvoid main()\n\t{\n\t\tgl_Position = _MVP * vec4(inPos, 1);\n\n"
    "\t\tuv = inUv;\n\t}\n";

// The texture carries alpha in its red channel and the colour in the other three, hence the gba
// swizzle. Output alpha is fixed at 1.0, so the texture's own alpha has no effect. The blank start
// of the text is allowed, as GLSL accepts white space before the #version line.
const char* const kDefaultScalingFragmentShader =
    "\n\t#version 330\n\n\tin vec2 uv;\n\n\tout vec4 fragColor;\n\n\tuniform sampler2D mainTexture;\n\n"
    "\tvec3 sampleMainTexture(vec2 texCoords)\n\t{\n\t\t// Swizzle the texture from ARGB to RGB\n"
    "\t\treturn texture(mainTexture, texCoords).gba;\n\t}\n\n\tvoid main()\n\t{\n"
    "\t\tfragColor = vec4(sampleMainTexture(uv), 1.0);\n\t}\n";

namespace
{
/** Reads a shader text from the "app" domain into source, or answers the default (source left empty). */
std::string loadShaderText(iTamberGlobals& globals, const std::string& name, std::string& source,
                           const char* defaultText, const char* missingFormat)
{
    if (globals.resourceExists("app", name.c_str(), true))
    {
        // Filling source, which is a member of the program, is what later tells a text from the
        // resources apart from the built-in one.
        globals.getTextResource("app", name.c_str(), true, source, false);
        return source;
    }
    if (gTraceFlag)
        trace(missingFormat, name.c_str());
    return defaultText;
}

// Compiles one stage and returns its owner. On failure it throws the driver's log as a
// ShaderCompileError, and the local owner deletes the shader during unwinding.
cGLObject compileShader(eGLObjectKind kind, const std::string& text)
{
    cGLObject shader = cGLObject::create(kind);
    const GLchar* sourceText = text.c_str();
    // The null length array tells GL that the text ends at its terminating zero.
    glShaderSource(shader.get(), 1, &sourceText, nullptr);
    glCompileShader(shader.get());
    GLint status = 0;
    glGetShaderiv(shader.get(), GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE)
    {
        GLint length = 0;
        // This length includes the terminating zero, while the count written does not. A log of
        // "abc" reports 4 here and 3 as written, so the resize below drops the terminator.
        glGetShaderiv(shader.get(), GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(std::max(length, 0)), '\0');
        GLsizei written = 0;
        if (length > 0)
            glGetShaderInfoLog(shader.get(), length, &written, log.data());
        log.resize(static_cast<size_t>(std::max(written, 0)));
        TRACED_THROW(ShaderCompileError(log));
    }
    return shader;
}
} // namespace

// A failed compile or link throws out of the constructor, so a constructed object has a linked
// program. Each stage falls back separately: one may come from the resources while the other is
// the built-in text.
ShaderProgram::ShaderProgram(const char* vertexShaderName_, const char* fragmentShaderName_)
    : vertexShaderName(vertexShaderName_), fragmentShaderName(fragmentShaderName_)
{
    const pTamberGlobals globals = getTamberGlobals();
    const std::string vertexText =
        loadShaderText(*globals, vertexShaderName, vertexSource, kDefaultScalingVertexShader,
                       "Vertex shader %s not found in resources, falling back on default");
    const std::string fragmentText =
        loadShaderText(*globals, fragmentShaderName, fragmentSource, kDefaultScalingFragmentShader,
                       "Fragment shader %s not found in resources, falling back on default");
    build(vertexText, fragmentText);
}

// Compiles both stages, links them and only then replaces the program held. A compile or link
// error therefore leaves the earlier program in place.
void ShaderProgram::build(const std::string& vertexText, const std::string& fragmentText)
{
    // The locals release the temporary shaders (and a program that failed to link) in the reverse order of
    // their creation, on every path out of here.
    if (gTraceFlag)
        trace("Compiling vertex shader:\n%s", vertexText.c_str());
    cGLObject vertexShader = compileShader(eGLObjectKind::vertexShader, vertexText);
    if (gTraceFlag)
        trace("Compiling fragment shader:\n%s", fragmentText.c_str());
    cGLObject fragmentShader = compileShader(eGLObjectKind::fragmentShader, fragmentText);
    if (gTraceFlag)
        trace("Shader stage compilation successful");

    cGLObject newProgram = cGLObject::create(eGLObjectKind::shaderProgram);
    glAttachShader(newProgram.get(), vertexShader.get());
    glAttachShader(newProgram.get(), fragmentShader.get());
    if (gTraceFlag)
        trace("Linking shaders into program");
    glLinkProgram(newProgram.get());
    GLint status = 0;
    glGetProgramiv(newProgram.get(), GL_LINK_STATUS, &status);
    if (status != GL_TRUE)
    {
        GLint length = 0;
        glGetProgramiv(newProgram.get(), GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(std::max(length, 0)), '\0');
        GLsizei written = 0;
        if (length > 0)
            glGetProgramInfoLog(newProgram.get(), length, &written, log.data());
        log.resize(static_cast<size_t>(std::max(written, 0)));
        TRACED_THROW(ShaderLinkError(log));
    }
    if (gTraceFlag)
        trace("Shader linking successful");
    // A shader deleted while attached lives on until it is detached or its program goes. Detaching
    // lets the two locals really free theirs on return; the linked program no longer needs them.
    glDetachShader(newProgram.get(), vertexShader.get());
    glDetachShader(newProgram.get(), fragmentShader.get());

    // The old program stays alive in this local until the new one is installed. If the check below
    // throws, unwinding deletes the old one and the new one remains in program.
    std::optional<cGLObject> previous = std::move(program);
    program.emplace(std::move(newProgram));
    checkGLError();
    previous.reset();
}

void ShaderProgram::use()
{
    glUseProgram(getProgram());
}

// Sets a uniform of the program in use, so use has to be called first. A name the linked program
// lacks gives location -1, which glUniform1i ignores silently.
void ShaderProgram::bindTexture(const char* uniformName, uint32_t texture)
{
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The sampler takes the unit's number, 0, and not the constant GL_TEXTURE0.
    glUniform1i(glGetUniformLocation(getProgram(), uniformName), 0);
}

// Needs this program in use, as glUniform calls write to the current program. With none in use
// they raise an error, which the check at the end throws.
void ShaderProgram::setUniforms(const std::array<float, 2>& resolution, const std::array<float, 16>& projection)
{
    const GLint resolutionLocation = glGetUniformLocation(getProgram(), "_Resolution");
    // A missing uniform is normal here: the built-in shaders have no _Resolution, and a GLSL
    // compiler may remove a uniform that is declared but unused.
    if (resolutionLocation != -1)
        glUniform2fv(resolutionLocation, 1, resolution.data());
    const GLint projectionLocation = glGetUniformLocation(getProgram(), "_MVP");
    // GL_FALSE means no transposing: the 16 floats are read column by column, so a translation
    // sits in elements 12 to 14.
    if (projectionLocation != -1)
        glUniformMatrix4fv(projectionLocation, 1, GL_FALSE, projection.data());
    checkGLError();
}

// ---------------------------------------------------------------------------------------------------------------
// Rectangles

namespace
{
// Lengths up to this count as empty. Neighbouring floats from 1 upwards lie further apart than
// this, so at such coordinates only equal edges are dropped.
constexpr double kRectTolerance = 1e-7;

struct cSegment
{
    float lo;
    float hi;
    bool inside; // lies within the rectangle cut out
};

/** Splits [a1, a2] by [b1, b2] into up to three ascending segments; returns how many. */
int splitAxis(float a1, float a2, float b1, float b2, cSegment (&out)[3])
{
    // Sorting the ends lets a rectangle be given with its corners in either order.
    const float aLo = std::min(a1, a2);
    const float aHi = std::max(a1, a2);
    const float bLo = std::min(b1, b2);
    const float bHi = std::max(b1, b2);
    cSegment found[3];
    int count = 0;
    if (std::fabs(aHi - aLo) <= kRectTolerance)
        return 0;
    // No overlap, or nothing to cut with: the whole of a lies outside. When b starts exactly at
    // a's end, the last branch takes it instead, and its empty inside part is dropped below.
    if (std::fabs(bHi - bLo) <= kRectTolerance || aLo >= bHi || bLo > aHi)
        found[count++] = {aLo, aHi, false};
    else if (bHi >= aHi && aLo >= bLo)
        found[count++] = {aLo, aHi, true};
    else if (aHi >= bHi && aLo >= bLo)
    {
        // b covers the start of a: [0, 10] cut by [-2, 4] gives [0, 4] inside and [4, 10] outside.
        found[count++] = {aLo, bHi, true};
        found[count++] = {bHi, aHi, false};
    }
    else if (aHi >= bHi)
    {
        // b lies within a: [0, 10] cut by [3, 6] gives [0, 3] outside, [3, 6] inside and [6, 10]
        // outside. With equal upper ends the third part is empty and falls to the filter below.
        found[count++] = {aLo, bLo, false};
        found[count++] = {bLo, bHi, true};
        found[count++] = {bHi, aHi, false};
    }
    else
    {
        // b covers the end of a: [0, 10] cut by [6, 12] gives [0, 6] outside and [6, 10] inside.
        found[count++] = {aLo, bLo, false};
        found[count++] = {bLo, aHi, true};
    }
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (std::fabs(found[i].hi - found[i].lo) > kRectTolerance)
            out[kept++] = found[i];
    return kept;
}
} // namespace

// Lays a grid over a from the cuts on both axes and appends the cells that are not inside on both,
// at most eight. out is not cleared. Where b overlaps a on one axis only, a still comes out whole
// in area but may be split into strips.
void subtractGLRect(const cGLRect& a, const cGLRect& b, std::vector<cGLRect>& out)
{
    cSegment xs[3];
    cSegment ys[3];
    const int xCount = splitAxis(a.x1, a.x2, b.x1, b.x2, xs);
    const int yCount = splitAxis(a.y1, a.y2, b.y1, b.y2, ys);
    for (int i = 0; i < xCount; ++i)
        for (int j = 0; j < yCount; ++j)
            if (!(xs[i].inside && ys[j].inside))
                out.push_back({xs[i].lo, ys[j].lo, xs[i].hi, ys[j].hi});
}

// Adds only the part of r no entry covers, which keeps the entries free of overlap. With x 0 to 10
// held, adding x 5 to 15 at the same height stores just x 10 to 15.
void cGLRectList::add(const cGLRect& r)
{
    // r is copied before rects changes, so it may refer to an entry of this list. pieces and
    // scratch are members so that their memory is reused between calls.
    pieces.clear();
    pieces.push_back(r);
    for (const cGLRect& entry : rects)
    {
        scratch.clear();
        for (const cGLRect& piece : pieces)
            subtractGLRect(piece, entry, scratch);
        pieces.swap(scratch);
        if (pieces.empty())
            return;
    }
    rects.insert(rects.end(), pieces.begin(), pieces.end());
}

void cGLRectList::subtract(const cGLRect& r)
{
    scratch.clear();
    for (const cGLRect& entry : rects)
        subtractGLRect(entry, r, scratch);
    rects.swap(scratch);
}

// ---------------------------------------------------------------------------------------------------------------
// Vertex array

VertexArrayObject::VertexArrayObject()
    : vertexArray(cGLObject::create(eGLObjectKind::vertexArrayObject)),
      positionBuffer(cGLObject::create(eGLObjectKind::bufferObject)),
      texCoordBuffer(cGLObject::create(eGLObjectKind::bufferObject)),
      indexBuffer(cGLObject::create(eGLObjectKind::bufferObject))
{
    const cGLStateBackup backup;
    glBindVertexArray(vertexArray.get());
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, positionBuffer.get());
    // This call ties attribute 0 to the buffer bound at this moment, so binding another buffer
    // afterwards does not disturb it. Attributes 0 and 1 match inPos and inUv in the built-in
    // vertex shader.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, texCoordBuffer.get());
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
}

// The members release the index, texture-coordinate and position buffers, then the vertex array.
VertexArrayObject::~VertexArrayObject() = default;

// Empties the gathered data only; the GL buffers keep their storage and old contents until the
// next draw uploads.
void VertexArrayObject::clear()
{
    positions.clear();
    texCoords.clear();
    indices.clear();
    dirty = true;
}

// Appends to what is already gathered. width and height scale positions to texture coordinates, so
// x 50 at width 200 gives 0.25; neither may be zero.
void VertexArrayObject::addRects(const cGLRectList& rects, float width, float height)
{
    dirty = true;
    const size_t count = rects.size();
    positions.reserve(positions.size() + 12 * count);
    texCoords.reserve(texCoords.size() + 8 * count);
    indices.reserve(indices.size() + 6 * count);
    size_t base = getVertexCount();
    for (const cGLRect& r : rects.entries())
    {
        // Corners go in the order (x1, y1), (x2, y1), (x1, y2), (x2, y2). The triangles 0, 1, 3
        // and 0, 3, 2 then share the diagonal; for a second rectangle the indices are 4, 5, 7 and
        // 4, 7, 6.
        positions.insert(positions.end(), {r.x1, r.y1, 0.0f, r.x2, r.y1, 0.0f, r.x1, r.y2, 0.0f, r.x2, r.y2, 0.0f});
        texCoords.insert(texCoords.end(), {r.x1 / width, r.y1 / height, r.x2 / width, r.y1 / height, r.x1 / width,
                                           r.y2 / height, r.x2 / width, r.y2 / height});
        // 16-bit indices address one batch of kMaxRectsPerDraw rectangles; draw moves each further batch's vertex
        // base forward, so the indices start again at 0 there.
        const auto b = static_cast<uint16_t>(base);
        indices.insert(indices.end(), {b, static_cast<uint16_t>(b + 1), static_cast<uint16_t>(b + 3), b,
                                       static_cast<uint16_t>(b + 3), static_cast<uint16_t>(b + 2)});
        base += 4;
    }
}

void VertexArrayObject::upload()
{
    const GLenum usage = dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW;
    const auto uploadOne = [usage](GLenum target, GLuint buffer, const void* data, uint64_t size,
                                   uint64_t& capacity) {
        glBindBuffer(target, buffer);
        // Storage only grows. Smaller data overwrites the front and leaves old bytes behind it,
        // which are not drawn because draw goes by the number of indices gathered.
        if (size > capacity)
        {
            if (gTraceFlag)
                trace("Increasing OpenGL buffer size to %d", static_cast<int>(size));
            glBufferData(target, static_cast<GLsizeiptr>(size), data, usage);
            capacity = size;
        }
        else
            glBufferSubData(target, 0, static_cast<GLsizeiptr>(size), data);
    };
    uploadOne(GL_ARRAY_BUFFER, positionBuffer.get(), positions.data(), positions.size() * sizeof(float),
              positionCapacity);
    uploadOne(GL_ARRAY_BUFFER, texCoordBuffer.get(), texCoords.data(), texCoords.size() * sizeof(float),
              texCoordCapacity);
    uploadOne(GL_ELEMENT_ARRAY_BUFFER, indexBuffer.get(), indices.data(), indices.size() * sizeof(uint16_t),
              indexCapacity);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    checkGLError();
    // Cleared only after the error check, so a throw leaves the data marked and the next draw
    // uploads it again.
    dirty = false;
}

void VertexArrayObject::draw()
{
    // Our own vertex array is bound before the upload, so binding the index buffer there changes no other array.
    glBindVertexArray(vertexArray.get());
    if (dirty)
        upload();
    // upload ends by unbinding the index buffer, which also takes it out of the bound vertex
    // array, so it has to be bound again before drawing.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer.get());
    constexpr size_t kIndicesPerDraw = kMaxRectsPerDraw * 6;
    constexpr GLint kVerticesPerDraw = static_cast<GLint>(kMaxRectsPerDraw * 4);
    // Each batch holds whole rectangles, so no triangle is split between two draws, and the last
    // takes what is left. Without indices nothing is drawn.
    for (size_t first = 0, batch = 0; first < indices.size(); first += kIndicesPerDraw, ++batch)
    {
        const auto count = static_cast<GLsizei>(std::min(kIndicesPerDraw, indices.size() - first));
        // With an index buffer bound, GL reads this pointer as a byte offset into it: two bytes
        // for each index skipped.
        const auto* offset = reinterpret_cast<const void*>(first * sizeof(uint16_t));
        if (batch == 0)
            glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_SHORT, offset);
        else
            glDrawElementsBaseVertex(GL_TRIANGLES, count, GL_UNSIGNED_SHORT, const_cast<void*>(offset),
                                     static_cast<GLint>(batch) * kVerticesPerDraw);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
}
