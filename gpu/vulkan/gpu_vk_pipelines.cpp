// The Vulkan back end's pipelines: the set and pipeline layouts, the shader
// modules built from the embedded SPIR-V, the cache of graphics pipelines
// created on first use, the pack compute pipeline and the overlay
// compositor's render pass and pipeline.
//
// State: s_tex_pipe_cache (textured pipelines specialised for one kind of
// primitive, made on first use), the created count, the dual-source flag
// and the textured program with a dual-source output (where the device
// blends so); it fills s_pipe_cache (180 entries, index kind*60 + blend*6 +
// stencil*2 + no_colour, null until first asked for), s_pipe_pack, the
// layouts and the six graphics modules, defined with the shared state in
// gpu_vk_memory.cpp, the only module it calls. Invariant: a pipeline is
// created at most once per key and kept until shutdown.
#include <initializer_list>

#include "gpu/vulkan/gpu_vk_internal.h"

// Counts the graphics pipelines that make_pipeline created successfully. The pack compute pipeline
// and the overlay pipeline are made elsewhere and are not counted, and neither is a failed
// creation.
uint32_t s_pipe_created = 0;
// Filled and indexed only by get_tex_pipeline. A null entry means not yet made, or that the last
// attempt failed. The array must hold kVkTexKinds * 3 * 3 * 2 * kVkTexPasses * 3 entries, so a new
// kind, pass or option has to enlarge it too.
VkPipeline s_tex_pipe_cache[kVkTexPipeCache];
// Must be set before vk_create_layouts_and_modules runs: that is where it decides whether the
// dual-source module is built, and setting it later has no effect on the pipelines.
int s_vk_dual_src = 0;

namespace {
// The textured program with its dual-source factor output (passes 10 +
// mode); null where the device has no dual-source blending.
VkShaderModule s_mod_tex_dual_f = VK_NULL_HANDLE;
}  // namespace

// The size is in bytes, although code points at 32-bit words. Null stands for missing code as well
// as for a refusal by the driver, so callers test only the result. The caller owns the module and
// destroys it.
VkShaderModule vk_make_module(const uint32_t* code, size_t size) {
  if (!code || size == 0) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  ci.codeSize = size;
  ci.pCode = code;
  VkShaderModule m = VK_NULL_HANDLE;
  if (p_vkCreateShaderModule(s_dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

namespace {

// Answers 1 or 0. On failure the output is put back to null, because vk_destroy_pipelines decides
// by null what there is to destroy.
int make_dsl(const VkDescriptorSetLayoutBinding* b, uint32_t n, VkDescriptorSetLayout* out,
             const char* fail) {
  VkDescriptorSetLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  ci.bindingCount = n;
  ci.pBindings = b;
  if (p_vkCreateDescriptorSetLayout(s_dev, &ci, nullptr, out) != VK_SUCCESS) {
    *out = VK_NULL_HANDLE;
    vk_log(fail);
    return 0;
  }
  return 1;
}

// Makes a layout with at most one descriptor set and one push-constant range starting at offset 0;
// a null set gives a layout with push constants only. Vulkan wants vkCmdPushConstants to name the
// same stages as the range, so changing stages here means changing the recording code as well. A
// null fail keeps a failure out of the log.
int make_pl(VkDescriptorSetLayout set, VkShaderStageFlags stages, uint32_t bytes,
            VkPipelineLayout* out, const char* fail) {
  VkPushConstantRange range{stages, 0, bytes};
  VkPipelineLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  ci.setLayoutCount = set ? 1 : 0;
  ci.pSetLayouts = set ? &set : nullptr;
  ci.pushConstantRangeCount = 1;
  ci.pPushConstantRanges = &range;
  if (p_vkCreatePipelineLayout(s_dev, &ci, nullptr, out) != VK_SUCCESS) {
    *out = VK_NULL_HANDLE;
    if (fail) vk_log(fail);
    return 0;
  }
  return 1;
}

// Points one binding of a set at an image view. The sampler s_samp is passed for both descriptor
// types; Vulkan ignores it for a storage image. The layout is a promise only: the image must
// really be in it when the set is used. The set must not be in use by pending GPU work while it is
// written.
void write_image_desc(VkDescriptorSet set, uint32_t binding, VkDescriptorType type,
                      VkImageView view, VkImageLayout layout) {
  VkDescriptorImageInfo ii{s_samp, view, layout};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstSet = set;
  w.dstBinding = binding;
  w.descriptorCount = 1;
  w.descriptorType = type;
  w.pImageInfo = &ii;
  p_vkUpdateDescriptorSets(s_dev, 1, &w, 0, nullptr);
}

// The fixed-function states every pipeline here shares: triangle lists,
// one dynamic viewport and scissor, filled and unculled, one sample.
struct FixedStates {
  VkPipelineInputAssemblyStateCreateInfo ia{};
  VkPipelineViewportStateCreateInfo vp{};
  VkPipelineRasterizationStateCreateInfo rs{};
  VkPipelineMultisampleStateCreateInfo ms{};
  // The viewport and scissor pointers stay null because both are dynamic, but their counts must
  // still be 1. The line width has to be 1.0 even though no lines are drawn, since Vulkan demands
  // it without the wide-lines feature.
  FixedStates() {
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  }
  // Points the create info at these states.
  void apply(VkGraphicsPipelineCreateInfo* ci) const {
    // Only pointers to members are stored, so this object must outlive the creation call that
    // reads the create info. create_pipeline keeps it as a local for that reason.
    ci->pInputAssemblyState = &ia;
    ci->pViewportState = &vp;
    ci->pRasterizationState = &rs;
    ci->pMultisampleState = &ms;
  }
};

// Leaves the specialisation pointer null; make_pipeline fills it in afterwards where a program
// takes constants. The entry point name is a literal, so the returned struct can be copied freely.
VkPipelineShaderStageCreateInfo stage(VkShaderStageFlagBits which, VkShaderModule m) {
  VkPipelineShaderStageCreateInfo s{};
  s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  s.stage = which;
  s.module = m;
  s.pName = "main";
  return s;
}

// Creates a two-stage pipeline on the fixed states above, subpass 0, one
// colour attachment blended by att with every blend constant set to
// constant, the n_dyn dynamic states and, when ds is given, that
// depth/stencil state.
VkResult create_pipeline(const VkPipelineShaderStageCreateInfo stages[2],
                         const VkPipelineVertexInputStateCreateInfo& vin,
                         const VkPipelineDepthStencilStateCreateInfo* ds,
                         const VkPipelineColorBlendAttachmentState& att, float constant,
                         const VkDynamicState* dyn_states, uint32_t n_dyn, VkPipelineLayout layout,
                         VkRenderPass rpass, VkPipeline* out) {
  const FixedStates fixed;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &att;
  // The blend constants are not a dynamic state here, so the value is fixed in the pipeline. It
  // matters only to blend factors that read it, such as CONSTANT_ALPHA in make_pipeline's table.
  for (float& c : cb.blendConstants) c = constant;
  VkPipelineDynamicStateCreateInfo dyn{};
  dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dyn.dynamicStateCount = n_dyn;
  dyn.pDynamicStates = dyn_states;
  VkGraphicsPipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vin;
  fixed.apply(&ci);
  ci.pDepthStencilState = ds;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &dyn;
  ci.layout = layout;
  ci.renderPass = rpass;
  ci.subpass = 0;
  // No pipeline is derived from another, so the base index is unused. The creation call is also
  // given no VkPipelineCache, so each new pipeline is built without one, at the moment it is first
  // asked for.
  ci.basePipelineIndex = -1;
  return p_vkCreateGraphicsPipelines(s_dev, VK_NULL_HANDLE, 1, &ci, nullptr, out);
}

}  // namespace

// Runs once the device, the sampler s_samp and the views s_raw_view, s_scratch_view and
// s_vram_view exist, because the sets are written with them here. Answers 1 or 0. After a failure
// the objects already made stay in the shared fields, and vk_destroy_pipelines releases them,
// skipping the null ones.
int vk_create_layouts_and_modules(void) {
  const VkDescriptorSetLayoutBinding frag_sampler{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                  VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  const VkDescriptorSetLayoutBinding pack_bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  // Textured drawing reads the 1x words as a storage image (its vertex
  // program too: a 4-bit texture's CLUT) and, for its blending pass, a copy
  // of the target as it was before the batch.
  const VkDescriptorSetLayoutBinding tex_bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1,
       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  if (!make_dsl(tex_bindings, 2, &s_dsl_tex, "dsl tex")) return 0;
  if (!make_dsl(&frag_sampler, 1, &s_dsl_blit, "dsl blit")) return 0;
  if (!make_dsl(pack_bindings, 2, &s_dsl_pack, "dsl pack")) return 0;

  // The pool holds exactly what is allocated below: one textured set, one pack set and the blit
  // ring. With 66 sets in all, 64 are left for the ring, so kVkBlitSets cannot grow past that
  // without raising these numbers. The two storage images are binding 0 of the textured set and
  // binding 1 of the pack set.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 67},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2}};
  VkDescriptorPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pci.maxSets = 66;
  pci.poolSizeCount = 2;
  pci.pPoolSizes = sizes;
  if (p_vkCreateDescriptorPool(s_dev, &pci, nullptr, &s_dpool) != VK_SUCCESS) {
    s_dpool = VK_NULL_HANDLE;
    vk_log("desc pool");
    return 0;
  }
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = s_dpool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &s_dsl_tex;
  VkDescriptorSet tex = VK_NULL_HANDLE, pack = VK_NULL_HANDLE;
  // Both sets go to locals first and reach the shared fields only when both allocations worked, so
  // s_ds_tex and s_ds_pack are set together or not at all.
  bool ok = p_vkAllocateDescriptorSets(s_dev, &ai, &tex) == VK_SUCCESS;
  ai.pSetLayouts = &s_dsl_pack;
  ok = ok && p_vkAllocateDescriptorSets(s_dev, &ai, &pack) == VK_SUCCESS;
  if (!ok) {
    vk_log("desc set alloc");
    return 0;
  }
  s_ds_tex = tex;
  s_ds_pack = pack;
  // Vulkan takes one layout per set to allocate, so the same blit layout is repeated kVkBlitSets
  // times to get the whole ring in one call.
  VkDescriptorSetLayout blit_layouts[kVkBlitSets];
  for (VkDescriptorSetLayout& l : blit_layouts) l = s_dsl_blit;
  ai.descriptorSetCount = kVkBlitSets;
  ai.pSetLayouts = blit_layouts;
  if (p_vkAllocateDescriptorSets(s_dev, &ai, s_ds_blit_ring) != VK_SUCCESS) {
    for (VkDescriptorSet& s : s_ds_blit_ring) s = VK_NULL_HANDLE;
    vk_log("blit set alloc");
    return 0;
  }
  // s_raw_view is in both fixed sets: the pack program has it as its storage image, and textured
  // drawing reads it, in the GENERAL layout that storage images need. These sets keep the views
  // given here, so if one of the images is ever made anew, its descriptor must be written again.
  write_image_desc(s_ds_tex, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, s_raw_view,
                   VK_IMAGE_LAYOUT_GENERAL);
  write_image_desc(s_ds_tex, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s_scratch_view,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  write_image_desc(s_ds_pack, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s_vram_view,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  write_image_desc(s_ds_pack, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, s_raw_view,
                   VK_IMAGE_LAYOUT_GENERAL);

  const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // The sizes are the push-constant bytes each program family takes: 12 for plain geometry in the
  // vertex stage alone, 48 for textured drawing and for blits in both stages, 20 for packing. All
  // are well under the 128 bytes every Vulkan device offers. A block that grows in a shader must
  // grow here too.
  if (!make_pl(VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 12, &s_pl_geo, "pl geo")) return 0;
  if (!make_pl(s_dsl_tex, vf, 48, &s_pl_tex, "pl tex")) return 0;
  if (!make_pl(s_dsl_blit, vf, 48, &s_pl_blit, "pl blit")) return 0;
  if (!make_pl(s_dsl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 20, &s_pl_pack, "pl pack")) return 0;

  // The graphics modules are kept until shutdown because make_pipeline needs them whenever a new
  // combination is first drawn.
  s_mod_geo_v = vk_make_module(spv_geo_vert, spv_geo_vert_size);
  s_mod_geo_f = vk_make_module(spv_geo_frag, spv_geo_frag_size);
  s_mod_tex_v = vk_make_module(spv_geo_tex_vert, spv_geo_tex_vert_size);
  s_mod_tex_f = vk_make_module(spv_geo_tex_frag, spv_geo_tex_frag_size);
  s_mod_blit_v = vk_make_module(spv_blit_vert, spv_blit_vert_size);
  s_mod_blit_f = vk_make_module(spv_blit_frag, spv_blit_frag_size);
  if (s_vk_dual_src)
    s_mod_tex_dual_f = vk_make_module(spv_geo_tex_dual_frag, spv_geo_tex_dual_frag_size);
  // The dual-source module is left out of this test on purpose of use: without it only the
  // pipelines with blend 10 are refused, by make_pipeline, while all others can still be made.
  if (!s_mod_geo_v || !s_mod_geo_f || !s_mod_tex_v || !s_mod_tex_f || !s_mod_blit_v ||
      !s_mod_blit_f) {
    vk_log("shader module failed");
    return 0;
  }
  VkShaderModule pack_mod = vk_make_module(spv_pack_comp, spv_pack_comp_size);
  if (!pack_mod) {
    vk_log("pack module failed");
    return 0;
  }
  VkComputePipelineCreateInfo cci{};
  cci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  cci.stage = stage(VK_SHADER_STAGE_COMPUTE_BIT, pack_mod);
  cci.layout = s_pl_pack;
  const VkResult r =
      p_vkCreateComputePipelines(s_dev, VK_NULL_HANDLE, 1, &cci, nullptr, &s_pipe_pack);
  // A pipeline no longer needs its module once created, so the module goes here, before the result
  // is looked at, and both outcomes release it.
  p_vkDestroyShaderModule(s_dev, pack_mod, nullptr);
  if (r != VK_SUCCESS) {
    s_pipe_pack = VK_NULL_HANDLE;
    vk_log("pack pipeline failed");
    return 0;
  }
  return 1;
}

namespace {

// A graphics pipeline on the internal target; constants (or null) holds the
// fragment program's specialisation values.
VkPipeline make_pipeline(int kind, int blend, int stencil, int no_colour,
                         const VkSpecializationInfo* constants) {
  // These arrays are indexed by kind: 0 plain geometry, 1 textured, 2 blit. Neither kind, blend
  // nor stencil is checked in this function; get_pipeline and get_tex_pipeline keep them in range.
  const VkShaderModule vs[3] = {s_mod_geo_v, s_mod_tex_v, s_mod_blit_v};
  const VkShaderModule fs[3] = {s_mod_geo_f, blend == 10 ? s_mod_tex_dual_f : s_mod_tex_f,
                                s_mod_blit_f};
  // Reached with a null module when blend 10 is asked for on a device without dual-source
  // blending. Null goes back to the caller, with nothing logged or counted.
  if (!fs[kind]) return VK_NULL_HANDLE;
  const VkPipelineLayout layouts[3] = {s_pl_geo, s_pl_tex, s_pl_blit};
  VkPipelineShaderStageCreateInfo stages[2] = {stage(VK_SHADER_STAGE_VERTEX_BIT, vs[kind]),
                                               stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs[kind])};
  // The vertex program reads the kind and depth too (a 4-bit CLUT).
  stages[0].pSpecializationInfo = constants;
  stages[1].pSpecializationInfo = constants;

  const VkVertexInputBindingDescription geo_binding{0, kVkVertexBytes,
                                                    VK_VERTEX_INPUT_RATE_VERTEX};
  // A plain vertex is two floats at byte 0 and four floats at byte 8, 24 bytes in all. The offsets
  // must match the way the vertices are written into the buffer.
  const VkVertexInputAttributeDescription geo_attrs[2] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8}};
  const VkVertexInputBindingDescription tex_binding{0, kVkTexVertexBytes,
                                                    VK_VERTEX_INPUT_RATE_VERTEX};
  // The last attribute starts at byte 172 and takes 8, so these read the first 180 bytes of each
  // vertex, without gaps. Sixteen attributes is also the number Vulkan guarantees on every device,
  // so a further value should be packed into an existing attribute.
  const VkVertexInputAttributeDescription tex_attrs[16] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},        {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
      {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {3, 0, VK_FORMAT_R32G32_SFLOAT, 32},
      {4, 0, VK_FORMAT_R32G32_SFLOAT, 40},       {5, 0, VK_FORMAT_R32_SFLOAT, 48},
      {6, 0, VK_FORMAT_R32_SFLOAT, 52},          {7, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 56},
      {8, 0, VK_FORMAT_R32_SFLOAT, 72},
      // The whole triangle of the exact path.
      {9, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 76},  {10, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 92},
      {11, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 108}, {12, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 124},
      {13, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 140}, {14, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 156},
      {15, 0, VK_FORMAT_R32G32_SFLOAT, 172}};
  // For kind 2 both counts stay zero: blits are drawn without a vertex buffer, so their vertex
  // program must do without attributes.
  VkPipelineVertexInputStateCreateInfo vin{};
  vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  if (kind == 0) {
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &geo_binding;
    vin.vertexAttributeDescriptionCount = 2;
    vin.pVertexAttributeDescriptions = geo_attrs;
  } else if (kind == 1) {
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &tex_binding;
    vin.vertexAttributeDescriptionCount = 16;
    vin.pVertexAttributeDescriptions = tex_attrs;
  }
  // Stencil bit 0 mirrors the mask bit: 0 writes the reference, 1 draws only
  // where it equals the reference, 2 also turns it to 1 where drawn.
  static const VkCompareOp kCompare[3] = {VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_EQUAL,
                                          VK_COMPARE_OP_EQUAL};
  static const VkStencilOp kPass[3] = {VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                       VK_STENCIL_OP_INVERT};
  // With stencil 2 and reference 0, a pixel whose bit is 0 is drawn and its bit inverted to 1, so
  // a second fragment on the same pixel fails the test. INVERT flips the whole stencil value, but
  // the write mask of 1 lets only bit 0 change. The reference is dynamic, so it must be set in the
  // command buffer before drawing.
  VkStencilOpState so{};
  so.failOp = VK_STENCIL_OP_KEEP;
  so.depthFailOp = VK_STENCIL_OP_KEEP;
  so.passOp = kPass[stencil];
  so.compareOp = kCompare[stencil];
  so.compareMask = 1;
  so.writeMask = 1;
  // The depth fields stay zero, so depth is neither tested nor written.
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // The clamp (blend 11) lowers colours only: no test, the stencil kept.
  ds.stencilTestEnable = blend == 11 ? VK_FALSE : VK_TRUE;
  // Nothing is culled, and a triangle's winding picks the front or the back state. Both are the
  // same, so the winding has no effect on the mask bit.
  ds.front = so;
  ds.back = so;

  // PS1 semi-transparency: B/2 + F/2, B + F, B - F, B + F/4; alpha (the
  // mask bit) is written as the fragment gives it. Row 10: F plus B times
  // the program's second output (1 where the pixel blends); row 11: the
  // minimum of both, colour only (the clamp after row 10).
  struct BlendRow {
    VkBool32 on;
    VkBlendFactor src, dst;
    VkBlendOp op;
    float constant;
  };
  // Indexed directly by blend, so the order of the rows matters. With F 200 and B 100, row 1 gives
  // 200 * 0.5 + 100 * 0.5 = 150, and row 4 gives 200 * 0.25 + 100 = 150. Row 3 needs
  // REVERSE_SUBTRACT because a plain subtract would give F - B.
  static const BlendRow kBlend[12] = {
      {VK_FALSE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_OP_ADD,
       0.5f},
      {VK_TRUE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, 0.25f},
      {VK_TRUE, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_OP_ADD, 1.0f},
      {VK_TRUE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN, 1.0f}};
  const BlendRow& br = kBlend[blend];
  VkPipelineColorBlendAttachmentState att{};
  att.blendEnable = br.on;
  att.srcColorBlendFactor = br.src;
  att.dstColorBlendFactor = br.dst;
  att.colorBlendOp = br.op;
  // One times the source plus zero times the target replaces the stored alpha whatever the colour
  // factors do, so the mask bit is never blended.
  att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  att.alphaBlendOp = VK_BLEND_OP_ADD;
  const VkColorComponentFlags rgb =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
  // With no_colour the draw still runs the stencil operation but leaves the colours as they are.
  // Blend 11 leaves alpha out, so the clamp cannot change the mask bit stored by the pass before
  // it.
  att.colorWriteMask = no_colour ? 0 : blend == 11 ? rgb : rgb | VK_COLOR_COMPONENT_A_BIT;
  const VkDynamicState dyn_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                        VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  VkPipeline p = VK_NULL_HANDLE;
  // The pipeline is tied to s_rpass, which must exist by now, and can be used only in render
  // passes compatible with it.
  if (create_pipeline(stages, vin, &ds, att, br.constant, dyn_states, 3, layouts[kind], s_rpass,
                      &p) != VK_SUCCESS) {
    vk_log("graphics pipeline create failed");
    return VK_NULL_HANDLE;
  }
  ++s_pipe_created;
  return p;
}

}  // namespace

// Answers the cached pipeline, making it on first use; null means arguments out of range, no
// device or a failed creation. Blend stops at 9 here because rows 10 and 11 are for
// get_tex_pipeline alone.
VkPipeline get_pipeline(int kind, int blend, int stencil, int no_colour) {
  if (kind < 0 || kind > 2 || blend < 0 || blend > 9 || stencil < 0 || stencil > 2 ||
      no_colour < 0 || no_colour > 1 || !s_dev)
    return VK_NULL_HANDLE;
  // For example kind 1, blend 3, stencil 2 and no_colour 1 give 60 + 18 + 4 + 1 = 83; the largest
  // key is 120 + 54 + 4 + 1 = 179, the last of the 180 entries.
  const int index = kind * 60 + blend * 6 + stencil * 2 + no_colour;
  // A failed creation leaves null in the slot, so the next request for the same key tries again.
  if (!s_pipe_cache[index])
    s_pipe_cache[index] = make_pipeline(kind, blend, stencil, no_colour, nullptr);
  return s_pipe_cache[index];
}

// The textured counterpart of get_pipeline: the options become specialisation constants, so each
// combination is a pipeline of its own. It is built on first use and answers null for an option
// out of range or a failed creation.
VkPipeline get_tex_pipeline(int kind, int depth, int shade, int filter, int pass, int stencil) {
  // The cache uses a kind's position in this list, not its value: -1 is at 0 and 4 is at 4. A kind
  // that is not listed leaves k at kVkTexKinds and is refused below.
  static const int kKinds[kVkTexKinds] = {-1, 0, 1, 2, 4};
  int k = 0;
  while (k < kVkTexKinds && kKinds[k] != kind) ++k;
  // Closes the gap in the pass numbers so that the cache stays dense: pass 10 becomes 5 and pass
  // 14 becomes 9. Passes 1 to 4 come out negative and are refused.
  const int p = pass == 0 ? 0 : pass - 5;
  if (k == kVkTexKinds || depth < 0 || depth > 2 || shade < 0 || shade > 2 || filter < 0 ||
      filter > 1 || p < 0 || p >= kVkTexPasses || stencil < 0 || stencil > 2 || !s_dev)
    return VK_NULL_HANDLE;
  // A mixed-radix number with one digit per option, so no two sets of digits share a slot. Kind 0
  // (k = 1), depth 2, shade 1, filter 0, pass 0 and stencil 1 give ((1 * 3 + 2) * 3 + 1) * 2 = 32,
  // then 32 * kVkTexPasses * 3 + 1. Each multiplier must equal the range checked above.
  const int index =
      ((((k * 3 + depth) * 3 + shade) * 2 + filter) * kVkTexPasses + p) * 3 + stencil;
  if (s_tex_pipe_cache[index]) return s_tex_pipe_cache[index];
  // The position in this array is the constant's id in the shaders: 0 kind, 1 depth, 2 filter, 3
  // pass, 4 shade. That order differs from the one in the cache key. The programs get the original
  // kind and pass, not their compacted forms.
  const int32_t values[5] = {kind, depth, filter, pass, shade};
  VkSpecializationMapEntry map[5];
  // Constant i is the four bytes at offset i * 4, so constant 3, the pass, is at byte 12. These
  // arrays are locals, which is enough because Vulkan reads them only during the creation call.
  for (uint32_t i = 0; i < 5; ++i) map[i] = {i, i * 4, 4};
  VkSpecializationInfo constants{5, map, sizeof values, values};
  // Passes 10 to 13 use the dual-source row and pass 14 the clamp row; the passes below 10 write
  // without blending.
  const int blend = pass == 14 ? 11 : pass >= 10 ? 10 : 0;
  s_tex_pipe_cache[index] = make_pipeline(1, blend, stencil, 0, &constants);
  return s_tex_pipe_cache[index];
}

// The GPU must be done with all of these objects, and s_dev must still be alive. Every handle is
// set to null after its release, so a second call does nothing and a partly finished set-up is
// handled as well.
void vk_destroy_pipelines(void) {
  for (VkPipeline& p : s_pipe_cache) {
    if (p) p_vkDestroyPipeline(s_dev, p, nullptr);
    p = VK_NULL_HANDLE;
  }
  for (VkPipeline& p : s_tex_pipe_cache) {
    if (p) p_vkDestroyPipeline(s_dev, p, nullptr);
    p = VK_NULL_HANDLE;
  }
  if (s_pipe_pack) p_vkDestroyPipeline(s_dev, s_pipe_pack, nullptr);
  s_pipe_pack = VK_NULL_HANDLE;
  for (VkShaderModule* m : {&s_mod_geo_v, &s_mod_geo_f, &s_mod_tex_v, &s_mod_tex_f,
                            &s_mod_tex_dual_f, &s_mod_blit_v, &s_mod_blit_f}) {
    if (*m) p_vkDestroyShaderModule(s_dev, *m, nullptr);
    *m = VK_NULL_HANDLE;
  }
  for (VkPipelineLayout* l : {&s_pl_geo, &s_pl_tex, &s_pl_blit, &s_pl_pack}) {
    if (*l) p_vkDestroyPipelineLayout(s_dev, *l, nullptr);
    *l = VK_NULL_HANDLE;
  }
  if (s_dpool) p_vkDestroyDescriptorPool(s_dev, s_dpool, nullptr);
  s_dpool = VK_NULL_HANDLE;
  // Destroying the pool freed its sets, so the handles are only forgotten here.
  s_ds_tex = s_ds_pack = VK_NULL_HANDLE;
  for (VkDescriptorSet& s : s_ds_blit_ring) s = VK_NULL_HANDLE;
  for (VkDescriptorSetLayout* l : {&s_dsl_tex, &s_dsl_blit, &s_dsl_pack}) {
    if (*l) p_vkDestroyDescriptorSetLayout(s_dev, *l, nullptr);
    *l = VK_NULL_HANDLE;
  }
}

// Needs s_dsl_blit from vk_create_layouts_and_modules and a known s_sc_format, which
// create_swapchain sets even for a minimised window. Answers 1 or 0; after a failure, ovl_destroy
// releases what had been made. It does not set s_ovl_ready, without which vk_overlay_pass draws
// nothing.
int ovl_create_pipeline(void) {
  VkAttachmentDescription att{};
  att.format = s_sc_format;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  // LOAD keeps the picture already in the swapchain image, over which the overlays are blended.
  // The pass takes the image in the transfer-destination layout and hands it back in the same one,
  // so finish_present's barrier to the present layout is right whether or not overlays were drawn.
  att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  att.initialLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  // The first dependency makes the clear and the picture's copy or blit finish before the overlays
  // read and blend over them. The second makes the blended colours visible to transfers recorded
  // later in the frame, such as a read-back of the image.
  const VkSubpassDependency deps[2] = {
      {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
       VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0},
      {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
       VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, 0}};
  VkRenderPassCreateInfo rp{};
  rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rp.attachmentCount = 1;
  rp.pAttachments = &att;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  rp.dependencyCount = 2;
  rp.pDependencies = deps;
  if (p_vkCreateRenderPass(s_dev, &rp, nullptr, &s_ovl_rpass) != VK_SUCCESS) {
    s_ovl_rpass = VK_NULL_HANDLE;
    return 0;
  }
  // One set per overlay item, so vk_overlay_pass can give each item its own image while recording
  // a single pass.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kVkOverlaySets};
  VkDescriptorPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pci.maxSets = kVkOverlaySets;
  pci.poolSizeCount = 1;
  pci.pPoolSizes = &size;
  if (p_vkCreateDescriptorPool(s_dev, &pci, nullptr, &s_ovl_dpool) != VK_SUCCESS) {
    s_ovl_dpool = VK_NULL_HANDLE;
    return 0;
  }
  VkDescriptorSetLayout layouts[kVkOverlaySets];
  for (VkDescriptorSetLayout& l : layouts) l = s_dsl_blit;
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = s_ovl_dpool;
  ai.descriptorSetCount = kVkOverlaySets;
  ai.pSetLayouts = layouts;
  if (p_vkAllocateDescriptorSets(s_dev, &ai, s_ovl_dset) != VK_SUCCESS) {
    for (VkDescriptorSet& s : s_ovl_dset) s = VK_NULL_HANDLE;
    return 0;
  }
  // The 16 bytes are the four floats vk_overlay_pass pushes per item: the left, top, right and
  // bottom edges in clip coordinates, from -1 to 1.
  if (!make_pl(s_dsl_blit, VK_SHADER_STAGE_VERTEX_BIT, 16, &s_ovl_playout, nullptr)) return 0;
  VkShaderModule v = vk_make_module(spv_overlay_vert, spv_overlay_vert_size);
  VkShaderModule f = vk_make_module(spv_overlay_frag, spv_overlay_frag_size);
  // Starts as a failure, so that a missing module skips the creation yet still passes through the
  // module clean-up below and answers 0.
  VkResult r = VK_ERROR_INITIALIZATION_FAILED;
  if (v && f) {
    const VkPipelineShaderStageCreateInfo stages[2] = {stage(VK_SHADER_STAGE_VERTEX_BIT, v),
                                                       stage(VK_SHADER_STAGE_FRAGMENT_BIT, f)};
    // No vertex input: each overlay is a draw of six vertices, two triangles, without a buffer.
    VkPipelineVertexInputStateCreateInfo vin{};
    vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState att_blend{};
    // Blending for images whose colours are not multiplied by alpha: a pixel of alpha 0.25 gives a
    // quarter of its own colour plus three quarters of the picture below.
    att_blend.blendEnable = VK_TRUE;
    att_blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    att_blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    att_blend.colorBlendOp = VK_BLEND_OP_ADD;
    att_blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    att_blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    att_blend.alphaBlendOp = VK_BLEND_OP_ADD;
    att_blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    const VkDynamicState dyn_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    r = create_pipeline(stages, vin, nullptr, att_blend, 0.0f, dyn_states, 2, s_ovl_playout,
                        s_ovl_rpass, &s_ovl_pipe);
    if (r != VK_SUCCESS) s_ovl_pipe = VK_NULL_HANDLE;
  }
  if (v) p_vkDestroyShaderModule(s_dev, v, nullptr);
  if (f) p_vkDestroyShaderModule(s_dev, f, nullptr);
  return r == VK_SUCCESS ? 1 : 0;
}

// The GPU must be idle. Null handles are skipped, so this also cleans up after a failed
// ovl_create_pipeline. The framebuffers made for this render pass are released separately, by
// ovl_free_framebuffers.
void ovl_destroy(void) {
  if (s_ovl_pipe) p_vkDestroyPipeline(s_dev, s_ovl_pipe, nullptr);
  if (s_ovl_playout) p_vkDestroyPipelineLayout(s_dev, s_ovl_playout, nullptr);
  if (s_ovl_dpool) p_vkDestroyDescriptorPool(s_dev, s_ovl_dpool, nullptr);
  if (s_ovl_rpass) p_vkDestroyRenderPass(s_dev, s_ovl_rpass, nullptr);
  s_ovl_pipe = VK_NULL_HANDLE;
  s_ovl_playout = VK_NULL_HANDLE;
  s_ovl_dpool = VK_NULL_HANDLE;
  s_ovl_rpass = VK_NULL_HANDLE;
  for (VkDescriptorSet& s : s_ovl_dset) s = VK_NULL_HANDLE;
  // Makes vk_overlay_pass return at once from here on, before it touches any of the handles
  // cleared above.
  s_ovl_ready = 0;
}
