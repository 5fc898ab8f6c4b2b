/* A minimal LV2 plug-in with one patch parameter, as LV2 describes them, for the end-to-end tests: it
   shows what a host makes of a patch parameter whose plug-in does everything the patch extension asks.
   Stereo audio passes at the parameter's gain. The parameter's value is announced with a patch:Set on
   the notify port with the first run, after every state restore and whenever a patch:Get asks for it;
   a patch:Set from the host (float, double, int or long) sets it; the state keeps it. */

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

/* The descriptor hands the host a table of static functions, all of which share one Fixture.
   Instantiation resolves the URIDs and sets the starting value, and connect_port fills in the
   buffers. Each run then applies incoming messages, scales the audio, and finally writes the
   notify sequence. Messages and state restores don't write output themselves: they change the
   value or raise a flag, which the end of a run turns into one event. */
#define FIXTURE_URI "urn:brindle:test:one-patch-parameter"
#define GAIN_URI FIXTURE_URI "#gain"

/* These values are the port indices the host passes to connect_port, so their order must match the
   indices declared in the plug-in's Turtle data. */
enum { PORT_IN_L, PORT_IN_R, PORT_OUT_L, PORT_OUT_R, PORT_CONTROL, PORT_NOTIFY };

/* One instance, created by instantiate and released by cleanup. The port buffers belong to the
   host; only the pointers are kept here. */
typedef struct
{
    const float* in[2];
    float* out[2];
    const LV2_Atom_Sequence* control;
    LV2_Atom_Sequence* notify;
    LV2_Atom_Forge forge;
    /* URIs mapped to integers once at instantiation, so that run compares numbers and needs
       neither string work nor calls to the host's map. */
    LV2_URID gain, patchSet, patchGet, patchProperty, patchValue, atomFloat, atomDouble, atomInt, atomLong,
        atomObject, atomSequence;
    float value;
    /* Set when the value must be told to the host; cleared by run once it has forged the event. */
    bool announce;
} Fixture;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features)
{
    (void)descriptor;
    (void)rate;
    (void)bundle;
    const LV2_URID_Map* map = NULL;
    for (int i = 0; features[i] != NULL; ++i)
        if (strcmp(features[i]->URI, LV2_URID__map) == 0)
            map = (const LV2_URID_Map*)features[i]->data;
    /* Without a URID map no atom could be recognised or written, so instantiation fails. */
    if (map == NULL)
        return NULL;
    /* Zeroed memory leaves every port pointer null, which is how run recognises a port that isn't
       connected. */
    Fixture* self = (Fixture*)calloc(1, sizeof(Fixture));
    if (self == NULL)
        return NULL;
    lv2_atom_forge_init(&self->forge, (LV2_URID_Map*)map);
    self->gain = map->map(map->handle, GAIN_URI);
    self->patchSet = map->map(map->handle, LV2_PATCH__Set);
    self->patchGet = map->map(map->handle, LV2_PATCH__Get);
    self->patchProperty = map->map(map->handle, LV2_PATCH__property);
    self->patchValue = map->map(map->handle, LV2_PATCH__value);
    self->atomFloat = map->map(map->handle, LV2_ATOM__Float);
    self->atomDouble = map->map(map->handle, LV2_ATOM__Double);
    self->atomInt = map->map(map->handle, LV2_ATOM__Int);
    self->atomLong = map->map(map->handle, LV2_ATOM__Long);
    self->atomObject = map->map(map->handle, LV2_ATOM__Object);
    self->atomSequence = map->map(map->handle, LV2_ATOM__Sequence);
    self->value = 0.7f;
    self->announce = true;
    return self;
}

static void connect_port(LV2_Handle handle, uint32_t port, void* data)
{
    Fixture* self = (Fixture*)handle;
    switch (port)
    {
    case PORT_IN_L: self->in[0] = (const float*)data; break;
    case PORT_IN_R: self->in[1] = (const float*)data; break;
    case PORT_OUT_L: self->out[0] = (float*)data; break;
    case PORT_OUT_R: self->out[1] = (float*)data; break;
    case PORT_CONTROL: self->control = (const LV2_Atom_Sequence*)data; break;
    case PORT_NOTIFY: self->notify = (LV2_Atom_Sequence*)data; break;
    default: break;
    }
}

/* Converts by the atom's type and returns false for any other type, leaving the output untouched.
   An Int atom holding 1 yields 1.0f. */
static bool readNumber(const Fixture* self, const LV2_Atom* atom, float* value)
{
    if (atom->type == self->atomFloat)
        *value = ((const LV2_Atom_Float*)atom)->body;
    else if (atom->type == self->atomDouble)
        *value = (float)((const LV2_Atom_Double*)atom)->body;
    else if (atom->type == self->atomInt)
        *value = (float)((const LV2_Atom_Int*)atom)->body;
    else if (atom->type == self->atomLong)
        *value = (float)((const LV2_Atom_Long*)atom)->body;
    else
        return false;
    return true;
}

static void readMessage(Fixture* self, const LV2_Atom_Object* object)
{
    if (object->body.otype == self->patchGet)
    {
        /* Only the flag is raised. The answer is forged after all events are read, so a Set later
           in the same sequence is already reflected in it. */
        self->announce = true;
        return;
    }
    if (object->body.otype != self->patchSet)
        return;
    /* Both pointers must start null: the lookup fills only the properties it finds, and the null
       test below detects a missing one. The trailing 0 ends its argument list. */
    const LV2_Atom* property = NULL;
    const LV2_Atom* value = NULL;
    lv2_atom_object_get(object, self->patchProperty, &property, self->patchValue, &value, 0);
    float number = 0.0f;
    /* Out-of-range numbers are dropped, not clamped: with 0.7 held, a Set to 1.5 leaves 0.7. NaN
       fails both comparisons and is dropped too. */
    if (property != NULL && value != NULL && ((const LV2_Atom_URID*)property)->body == self->gain &&
        readNumber(self, value, &number) && number >= 0.0f && number <= 1.0f)
        self->value = number;
}

static void run(LV2_Handle handle, uint32_t frames)
{
    Fixture* self = (Fixture*)handle;
    /* Events are applied before any audio and their time stamps aren't used, so the last accepted
       Set governs the whole block. */
    if (self->control != NULL)
        LV2_ATOM_SEQUENCE_FOREACH (self->control, event)
            if (event->body.type == self->atomObject)
                readMessage(self, (const LV2_Atom_Object*)&event->body);
    for (int c = 0; c < 2; ++c)
        if (self->in[c] != NULL && self->out[c] != NULL)
            for (uint32_t i = 0; i < frames; ++i)
                self->out[c][i] = self->in[c][i] * self->value;
    if (self->notify == NULL)
        return;
    /* On entry the host has put the buffer's capacity in the atom's size. It must be read before
       forging, which overwrites that header with the sequence's own. */
    const uint32_t capacity = self->notify->atom.size;
    lv2_atom_forge_set_buffer(&self->forge, (uint8_t*)self->notify, capacity);
    LV2_Atom_Forge_Frame sequence;
    /* Written even when there is nothing to announce, so the host finds a valid empty sequence. */
    lv2_atom_forge_sequence_head(&self->forge, &sequence, 0);
    if (self->announce)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time(&self->forge, 0);
        lv2_atom_forge_object(&self->forge, &object, 0, self->patchSet);
        lv2_atom_forge_key(&self->forge, self->patchProperty);
        lv2_atom_forge_urid(&self->forge, self->gain);
        lv2_atom_forge_key(&self->forge, self->patchValue);
        lv2_atom_forge_float(&self->forge, self->value);
        /* Frames close innermost first: the object here, then the sequence that contains it. */
        lv2_atom_forge_pop(&self->forge, &object);
        self->announce = false;
    }
    lv2_atom_forge_pop(&self->forge, &sequence);
}

static void cleanup(LV2_Handle handle)
{
    free(handle);
}

static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t flags,
                             const LV2_Feature* const* features)
{
    (void)flags;
    (void)features;
    Fixture* self = (Fixture*)handle;
    /* Plain bytes under the gain's key, typed as Float, which is the only type restore accepts. */
    return store(state, self->gain, &self->value, sizeof(float), self->atomFloat,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                                uint32_t flags, const LV2_Feature* const* features)
{
    (void)flags;
    (void)features;
    Fixture* self = (Fixture*)handle;
    size_t size = 0;
    uint32_t type = 0, valueFlags = 0;
    const void* value = retrieve(state, self->gain, &size, &type, &valueFlags);
    /* A missing entry, or one of another type or size, keeps the current value; the announcement
       follows either way. */
    if (value != NULL && type == self->atomFloat && size == sizeof(float))
        self->value = *(const float*)value;
    self->announce = true;
    return LV2_STATE_SUCCESS;
}

static const void* extension_data(const char* uri)
{
    static const LV2_State_Interface state = {save, restore};
    return strcmp(uri, LV2_STATE__interface) == 0 ? &state : NULL;
}

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    /* Static, because the host keeps using the pointer after this returns. The two NULL entries
       are activate and deactivate, which LV2 lets a plug-in omit. */
    static const LV2_Descriptor descriptor = {FIXTURE_URI, instantiate, connect_port, NULL, run, NULL, cleanup,
                                              extension_data};
    /* Hosts count up from index 0 until they get NULL, so this library offers exactly one plug-in. */
    return index == 0 ? &descriptor : NULL;
}
