// Durable renders beneath a pinned Derived Output root, plain renders and
// previews, with the rendered-asset rows.

#include "CurationTestSupport.h"

#include "platform/files/FileIdentity.h"
#include "support/SynthSources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tarq::test {

namespace {

struct Renders : Curation {
    std::string recipeDigest(const std::string& candidateId) const {
        return sql("SELECT recipe_digest FROM foundry_edit_recipes WHERE candidate_id='" + candidateId + "'");
    }
    std::string renderRow(const std::string& id) const {
        return sql("SELECT candidate_id||'|'||path||'|'||source_digest||'|'||recipe_digest||'|'||file_digest||'|'||"
                   "size_bytes||'|'||durable||'|'||verified FROM foundry_rendered_assets WHERE id='" +
                   id + "'");
    }
    static std::string soxi(const char* flag, const fs::path& path) {
        return commandOutput(std::string("soxi ") + flag + " " + quoted(path.string()));
    }
    static std::string fails(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(Renders, ADurableRenderLandsBeneathTheDerivedOutputRoot) {
    const Subject s = subject("Bass Take.wav", 2);
    const tarq::RenderedAsset render = foundry->renderCandidate(s.candidateId, "", true, false);
    const std::string digest = recipeDigest(s.candidateId);
    const fs::path expected = out / "Rendered Assets" / "Night Drive" /
                              ("Night Drive - Bass Take - Loop 4bar__tarq_" + digest.substr(0, 16) + ".wav");
    EXPECT_EQ(render.path, expected.string());
    ASSERT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(render.fileDigest, sha256sum(expected));
    EXPECT_EQ(render.sourceDigest, sha256sum(s.asset.path));
    EXPECT_EQ(render.recipeDigest, digest);
    EXPECT_EQ(render.sizeBytes, fs::file_size(expected));
    EXPECT_TRUE(render.durable);
    EXPECT_TRUE(render.verified);
    EXPECT_EQ(render.id, stableIdOracle("rendered-asset", s.candidateId + "\n" + digest));
    // 88200 source frames of a mono 44.1 kHz file, as 32-bit float.
    EXPECT_EQ(soxi("-r", expected), "44100\n");
    EXPECT_EQ(soxi("-c", expected), "1\n");
    EXPECT_EQ(soxi("-s", expected), "88200\n");
    EXPECT_EQ(soxi("-b", expected), "32\n");
    EXPECT_EQ(renderRow(render.id), s.candidateId + "|" + expected.string() + "|" + render.sourceDigest + "|" + digest +
                                        "|" + render.fileDigest + "|" + std::to_string(render.sizeBytes) + "|1|1");
    EXPECT_EQ(foundry->lastError(), "");

    // Again into the same folder: same id, path and digests, one row.
    const tarq::RenderedAsset again = foundry->renderCandidate(s.candidateId, "", true, false);
    EXPECT_EQ(again.id, render.id);
    EXPECT_EQ(again.path, render.path);
    EXPECT_EQ(again.fileDigest, render.fileDigest);
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_rendered_assets"), "1");
}

TEST_F(Renders, TheDeepestContainingRootIsChosen) {
    // Registration keeps writable roots disjoint, so the nested one is
    // written by SQL.
    const fs::path deep = out / "Deep";
    fs::create_directories(deep);
    exec("INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,"
         "trust_label,last_seen) VALUES('deep','Deep','" +
         deep.string() + "','" + tarq::observedVolumeUuid(deep.string()) + "',6,0,1,1,'',0)");
    const Subject s = subject("Bass Take.wav", 2);
    EXPECT_EQ(fs::path(foundry->renderCandidate(s.candidateId, "", true, false).path).parent_path(),
              deep / "Rendered Assets" / "Night Drive");

    // A folder beneath the outer root but outside the deep one is checked
    // against the outer root alone: pin the deep one to another volume.
    PinnedVolumes volumes;
    volumes.pin(deep, 0x11);
    tarq::platform::ScopedEnv scoped(volumes);
    EXPECT_EQ(
        fs::path(foundry->renderCandidate(s.candidateId, (out / "Side").string(), true, false).path).parent_path(),
        out / "Side");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, (deep / "x").string(), true, false); }),
              "TARQ Derived Output volume identity changed");
    EXPECT_EQ(foundry->lastError(), "TARQ Derived Output volume identity changed");
    EXPECT_FALSE(fs::exists(deep / "x"));
}

TEST_F(Renders, EveryRefusalWithItsText) {
    const Subject approved = subject("Bass Take.wav", 2);
    const Subject review = subject("Other Take.wav", 1);
    const Subject proposed = subject("Third Take.wav", 0);
    const Subject rejected = subject("Fourth Take.wav", 3);
    const std::string state = "durable TARQ rendering requires an approved candidate";
    EXPECT_EQ(fails([&] { foundry->renderCandidate("missing", "", true, false); }),
              "TARQ render candidate was not found");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(proposed.candidateId, "", true, true); }), state);
    EXPECT_EQ(fails([&] { foundry->renderCandidate(rejected.candidateId, "", true, true); }), state);
    EXPECT_EQ(fails([&] { foundry->renderCandidate(review.candidateId, "", true, false); }), state);
    EXPECT_EQ(fails([&] { foundry->renderCandidate(review.candidateId, "", true, true); }), "");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(approved.candidateId, (dir / "elsewhere").string(), true, false); }),
              "durable TARQ renders must stay beneath a pinned Derived Output root");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // A render that is not durable works in any state.
    EXPECT_EQ(fails([&] { foundry->renderCandidate(rejected.candidateId, (dir / "plain").string(), false, false); }),
              "");

    seedCandidate({"no-recipe", approved.asset.id, 1, 2, 0.5, 0, 1000});
    EXPECT_EQ(fails([&] { foundry->renderCandidate("no-recipe", "", true, false); }),
              "TARQ render recipe was not found");

    // Only an active, online, writable Derived Output root counts.
    for (const char* change : {"online=0", "active=0", "read_only=1", "role=5"}) {
        exec("UPDATE foundry_source_roots SET " + std::string(change) + " WHERE id='" + outRootId + "'");
        EXPECT_EQ(fails([&] { foundry->renderCandidate(approved.candidateId, "", true, false); }),
                  "no online writable TARQ Derived Output root is registered")
            << change;
        exec("UPDATE foundry_source_roots SET online=1,active=1,read_only=0,role=6 WHERE id='" + outRootId + "'");
    }
    // The source edited since import.
    exec("UPDATE foundry_assets SET source_digest='" + std::string(64, 'a') + "' WHERE id='" + approved.asset.id + "'");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(approved.candidateId, "", true, false); }),
              "TARQ recipe source digest no longer matches its catalog identity");
}

TEST_F(Renders, AChangedRecipeMakesASecondRowAndAPlainRenderKeepsTheDurableFile) {
    const Subject s = subject("Bass Take.wav", 2);
    const tarq::RenderedAsset durable = foundry->renderCandidate(s.candidateId, "", true, false);
    // A plain render of the same recipe elsewhere: the row keeps describing
    // the durable file that packs copy from.
    const tarq::RenderedAsset plain = foundry->renderCandidate(s.candidateId, (dir / "plain").string(), false, false);
    EXPECT_EQ(plain.id, durable.id);
    EXPECT_FALSE(plain.durable);
    EXPECT_NE(plain.path, durable.path);
    EXPECT_TRUE(fs::is_regular_file(plain.path));
    EXPECT_EQ(renderRow(durable.id), s.candidateId + "|" + durable.path + "|" + durable.sourceDigest + "|" +
                                         durable.recipeDigest + "|" + durable.fileDigest + "|" +
                                         std::to_string(durable.sizeBytes) + "|1|1");

    tarq::EditRecipe edit = foundry->recipeForCandidate(s.candidateId);
    edit.gainDb = -6.0;
    foundry->saveRecipe(s.candidateId, edit);
    EXPECT_EQ(sql("SELECT verified FROM foundry_rendered_assets WHERE id='" + durable.id + "'"), "0");
    const tarq::RenderedAsset second = foundry->renderCandidate(s.candidateId, "", true, false);
    EXPECT_NE(second.id, durable.id);
    EXPECT_EQ(sql("SELECT group_concat(verified) FROM (SELECT verified FROM foundry_rendered_assets ORDER BY "
                  "id='" +
                  second.id + "')"),
              "0,1");

    // A plain render of a recipe never rendered durably is stored as it is.
    const Subject other = subject("Other Take.wav", 1, 0, 44100, 0);
    const tarq::RenderedAsset loose =
        foundry->renderCandidate(other.candidateId, (dir / "plain").string(), false, false);
    EXPECT_EQ(fs::path(loose.path).filename().string().rfind("Night Drive - Other Take - Loop__tarq_", 0), 0u)
        << loose.path;
    EXPECT_EQ(sql("SELECT path||'|'||durable FROM foundry_rendered_assets WHERE id='" + loose.id + "'"),
              loose.path + "|0");
}

TEST_F(Renders, PlainRendersAndPreviewsNeverWriteUnderAReadOnlyRoot) {
    const Subject s = subject("Bass Take.wav", 2);
    tarq::EditRecipe recipe = foundry->recipeForCandidate(s.candidateId);
    const std::string before = tree(dir.path);
    const std::string refusal = "TARQ export cannot enter or contain an immutable source root";
    for (const fs::path& target :
         {root / "Renders", root, audio / "deeper" / "still", dir.path, root / ".." / "archive" / "x"}) {
        EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, target.string(), false, false); }), refusal)
            << target;
        EXPECT_EQ(fails([&] { foundry->previewRecipe(s.candidateId, recipe, target.string()); }), refusal) << target;
    }
    EXPECT_EQ(tree(dir.path), before);
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_rendered_assets"), "0");

    // A relative folder is resolved before the check.
    ScopedCurrentPath cwd(audio);
    EXPECT_EQ(fails([&] { foundry->previewRecipe(s.candidateId, recipe, "previews"); }), refusal);
    EXPECT_EQ(tree(dir.path), before);
}

// The archive bind-mounted at a second path is still the archive: no plain
// render or preview is written through the mount. (The child only reads the
// store it shares with the parent: every call is refused before a write.)
TEST_F(Renders, NothingIsWrittenThroughABindMountOfAReadOnlyRoot) {
    const Subject s = subject("Bass Take.wav", 2);
    const tarq::EditRecipe recipe = foundry->recipeForCandidate(s.candidateId);
    const fs::path bind = dir / "bindw";
    fs::create_directories(bind);
    const std::string before = tree(root);
    const std::string refusal = "TARQ export cannot enter or contain an immutable source root";
    const ChildOutcome child = runChild([&](int report) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(root.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        std::string failures;
        for (const fs::path& target : {bind / "Renders", bind, bind / "Night Drive" / "new"}) {
            const std::string plain =
                fails([&] { foundry->renderCandidate(s.candidateId, target.string(), false, false); });
            const std::string preview = fails([&] { foundry->previewRecipe(s.candidateId, recipe, target.string()); });
            if (plain != refusal) failures += target.string() + " render: " + plain + "\n";
            if (preview != refusal) failures += target.string() + " preview: " + preview + "\n";
        }
        writeReport(report, failures);
        return 0;
    });
    if (child.exitCode() == 77) GTEST_SKIP() << "no private mount namespace with bind mounts here";
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(child.report, "");
    EXPECT_EQ(tree(root), before);
}

TEST_F(Renders, ADerivedOutputRootReplacedByALinkIntoTheArchiveIsNeverWritten) {
    const Subject s = subject("Bass Take.wav", 2);
    // A second writable root stays real, so that the linked one is not the
    // only root there is.
    const fs::path other = dir / "other";
    fs::create_directories(other);
    foundry->registerSourceRoot("Other", other.string(), tarq::observedVolumeUuid(other.string()),
                                tarq::SourceRootRole::DerivedOutput, false, "", {});
    fs::remove_all(out);
    fs::create_symlink(root / "Night Drive", out);
    const std::string archive = tree(root);
    const std::string immutable = "TARQ export cannot enter or contain an immutable source root";
    const std::string outside = "durable TARQ renders must stay beneath a pinned Derived Output root";
    struct Case {
        const char* what;
        std::function<void()> write;
        std::string error;
    };
    const std::vector<Case> cases = {
        // The root's folder, now a link, counts as offline: a folder through
        // it lies beneath no writable root, and it resolves into the archive.
        {"durable render into a folder through the link",
         [&] { foundry->renderCandidate(s.candidateId, (out / "Renders").string(), true, false); }, immutable},
        {"durable render into the link itself",
         [&] { foundry->renderCandidate(s.candidateId, out.string(), true, false); }, immutable},
        {"pack export through the link",
         [&] { foundry->exportPack("any", (out / "Packs").string(), tarq::observedVolumeUuid(other.string()), true); },
         "TARQ pack destination is not a registered writable Derived Output root"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(c.write), c.error) << c.what;
        EXPECT_EQ(tree(root), archive) << c.what;
    }
    // The default folder of a durable render now lies beneath the real root.
    const tarq::RenderedAsset render = foundry->renderCandidate(s.candidateId, "", true, false);
    EXPECT_EQ(fs::path(render.path).parent_path(), other / "Rendered Assets" / "Night Drive");

    // With the linked root alone it is as if no root were online.
    exec("DELETE FROM foundry_source_roots WHERE path='" + other.string() + "'");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, "", true, false); }),
              "no online writable TARQ Derived Output root is registered");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, (out / "Renders").string(), true, false); }),
              "no online writable TARQ Derived Output root is registered");
    EXPECT_EQ(fails([&] { foundry->exportCandidate(s.candidateId, (dir / "exports").string()); }),
              "no online writable TARQ Derived Output root is registered");
    EXPECT_EQ(tree(root), archive);
    EXPECT_FALSE(fs::exists(dir / "exports"));

    // A real root whose render folder is a link into the archive.
    fs::remove(out);
    fs::create_directories(out);
    fs::create_symlink(root / "Night Drive", out / "Rendered Assets");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, "", true, false); }), immutable);
    EXPECT_EQ(tree(root), archive);
}

TEST_F(Renders, DestinationTextsCarryTheirReason) {
    const Subject s = subject("Bass Take.wav", 2);
    const std::string tooLong = (dir / std::string(300, 'x') / "y").string();
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, "", false, false); }),
              "cannot resolve TARQ render destination: no folder was given");
    EXPECT_EQ(fails([&] { foundry->previewRecipe(s.candidateId, foundry->recipeForCandidate(s.candidateId), ""); }),
              "cannot resolve TARQ render destination: no folder was given");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, tooLong, false, false); }),
              "cannot resolve TARQ render destination: File name too long");
    EXPECT_EQ(fails([&] { foundry->renderCandidate(s.candidateId, tooLong, true, false); }),
              "cannot resolve TARQ durable render destination: File name too long");
    EXPECT_EQ(fails([&] { foundry->exportCandidate(s.candidateId, tooLong); }),
              "cannot resolve TARQ export directory: File name too long");
    EXPECT_EQ(fails([&] { foundry->exportCandidate(s.candidateId, ""); }),
              "cannot resolve TARQ export directory: no folder was given");
    EXPECT_EQ(foundry->lastError(), "cannot resolve TARQ export directory: no folder was given");
}

// Kills the process at its first no-replace install: after the partial was
// written and synced, before it has its final name.
struct KillAtInstall : FakeEnv {
    KillAtInstall() {
        onRenameNoReplace = [](Env&, int, const char*, int, const char*) {
            ::kill(::getpid(), SIGKILL);
            return fail(EINTR);
        };
    }
};

TEST_F(Renders, APartialNoRunningWriterHoldsNeverBlocksTheNextRender) {
    const Subject s = subject("Bass Take.wav", 2);
    const fs::path folder = dir / "plain";
    const std::string digest = recipeDigest(s.candidateId);
    const std::string partial = ".tarq-render-" + digest + "-";
    EXPECT_EQ(inChild([&] {
                  KillAtInstall killer;
                  tarq::platform::ScopedEnv scoped(killer);
                  tarq::SampleFoundry child(database.string());
                  child.renderCandidate(s.candidateId, folder.string(), false, false);
                  return 0;
              }),
              101);
    const std::string left = commandOutput("ls -A " + quoted(folder.string()));
    ASSERT_EQ(left.rfind(partial, 0), 0u) << left;
    ASSERT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;

    // Leftovers as dead processes leave them, one with this very pid (as a
    // new process in a container gets the old one's), one of another recipe.
    writeFile(folder / (partial + std::to_string(::getpid())), "left by an earlier process with this pid");
    writeFile(folder / (".tarq-render-" + std::string(64, 'b') + "-" + std::to_string(endedProcessId())),
              "left by a killed render");
    // What stays: a partial a running writer holds, one of another user, and
    // names that are no partial of ours.
    const std::vector<std::string> kept = {partial + "99999", partial + "5", ".tarq-render-notes", "take.wav"};
    for (const std::string& name : kept) writeFile(folder / name, "not ours to remove");
    const tarq::platform::FileDescriptor held(::open((folder / kept[0]).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::chown((folder / kept[1]).c_str(), 65534, 65534), 0);

    const tarq::RenderedAsset render = foundry->renderCandidate(s.candidateId, folder.string(), false, false);
    EXPECT_EQ(render.fileDigest, sha256sum(render.path));
    std::vector<std::string> expected = kept;
    expected.push_back(fs::path(render.path).filename().string());
    std::sort(expected.begin(), expected.end());
    std::string listing;
    for (const std::string& name : expected) listing += name + "\n";
    EXPECT_EQ(commandOutput("ls -A " + quoted(folder.string()) + " | LC_ALL=C sort"), listing);
}

TEST_F(Renders, PreviewsStayInsideTheCandidateRegion) {
    const Subject s = subject("Bass Take.wav", 0); // previews ignore the state
    tarq::EditRecipe recipe;
    recipe.snapMode = tarq::RecipeSnapMode::None;
    recipe.startFrame = 22050;
    recipe.endFrame = 66150;
    const tarq::RenderedAsset preview = foundry->previewRecipe(s.candidateId, recipe, (dir / "previews").string());
    tarq::EditRecipe stored = recipe;
    stored.sourceId = s.asset.id;
    stored.candidateId = s.candidateId;
    EXPECT_EQ(preview.recipeDigest, tarq::editRecipeDigest(stored));
    EXPECT_EQ(preview.id, stableIdOracle("preview-asset", s.candidateId + "\n" + preview.recipeDigest));
    EXPECT_FALSE(preview.durable);
    EXPECT_TRUE(preview.verified);
    EXPECT_EQ(fs::path(preview.path).filename().string(),
              "Night Drive - Bass Take - Loop 4bar original__tarq_" + preview.recipeDigest.substr(0, 16) + ".wav");
    EXPECT_EQ(preview.fileDigest, sha256sum(preview.path));
    EXPECT_EQ(soxi("-s", preview.path), "44100\n");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_rendered_assets"), "0");
    EXPECT_NE(sql("SELECT recipe_digest FROM foundry_edit_recipes WHERE candidate_id='" + s.candidateId + "'"),
              preview.recipeDigest);

    const std::string bounds = "TARQ preview recipe is outside the candidate source bounds";
    tarq::EditRecipe early = recipe;
    early.startFrame = 22049; // inside the file, outside the candidate
    EXPECT_EQ(fails([&] { foundry->previewRecipe(s.candidateId, early, (dir / "previews").string()); }), bounds);
    tarq::EditRecipe late = recipe;
    late.endFrame = 110251;
    EXPECT_EQ(fails([&] { foundry->previewRecipe(s.candidateId, late, (dir / "previews").string()); }), bounds);
    tarq::EditRecipe rate = recipe;
    rate.rateMode = 3;
    EXPECT_EQ(fails([&] { foundry->previewRecipe(s.candidateId, rate, (dir / "previews").string()); }), bounds);
    EXPECT_EQ(fails([&] { foundry->previewRecipe("missing", recipe, (dir / "previews").string()); }),
              "TARQ preview candidate was not found");

    // Snapping stays inside the region: a bar grid would put the start at
    // frame 0, but the candidate starts at 22050.
    tarq::EditRecipe bar = recipe;
    bar.snapMode = tarq::RecipeSnapMode::Bar;
    bar.sourceBpm = 120.0;
    bar.startFrame = 30000;
    const tarq::RenderedAsset snapped = foundry->previewRecipe(s.candidateId, bar, (dir / "previews").string());
    EXPECT_EQ(soxi("-s", snapped.path), std::to_string(88200 - 22050) + "\n");
}

// A source holding a 64-bit float beyond the float range has no render and
// no preview: each is refused with the file's name, which is also the last
// error, before any output folder is made, and no row is written.
TEST_F(Renders, ASourceBeyondTheFloatRangeIsRefusedByRendersAndPreviews) {
    const SynthSource take{SynthEncoding::Float64, 1, 44100, 4 * 44100, "music"};
    const fs::path path = audio / "Beyond Take.wav";
    writeSynthWav(path, take);
    plantSynthSample(path, take, 30000, 0, -1e300);
    const SeededAsset asset = seed(path);
    seedFeature(asset.id, 4 * 44100);
    seedCandidate({"cand-beyond", asset.id, 1, 2, 0.5, 22050, 110250, 4});
    tarq::EditRecipe recipe;
    recipe.startFrame = 22050;
    recipe.endFrame = 110250;
    recipe.snapMode = tarq::RecipeSnapMode::None;
    foundry->saveRecipe("cand-beyond", recipe);

    const std::string refused = "64-bit float sample beyond the 32-bit float range: " + path.string();
    const std::string before = tree(out);
    const std::function<void()> attempts[] = {
        [&] { foundry->renderCandidate("cand-beyond", "", true, false); },
        [&] { foundry->renderCandidate("cand-beyond", (dir / "plain").string(), false, false); },
        [&] { foundry->previewRecipe("cand-beyond", recipe, (dir / "previews").string()); },
    };
    for (const auto& attempt : attempts) {
        EXPECT_EQ(fails(attempt), refused);
        EXPECT_EQ(foundry->lastError(), refused);
    }
    EXPECT_EQ(tree(out), before);
    EXPECT_FALSE(fs::exists(dir / "plain"));
    EXPECT_FALSE(fs::exists(dir / "previews"));
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_rendered_assets"), "0");
}

} // namespace

} // namespace tarq::test
